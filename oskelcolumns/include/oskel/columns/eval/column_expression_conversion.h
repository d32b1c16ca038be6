#pragma once

// Record expressions turned into expressions over the columns of a span. A query condition, a
// projection or a reduction argument addresses the record through this() and id(); over a column
// span it reads numbered columns instead. The conversion lists the columns an expression reads, in
// the order a top-down, left-to-right walk first meets them, and rewrites every read into col(N),
// N being the column's position in that list:
//
//   this().a.b        -> col(N) of the user path a, b      this()      -> the whole record
//   id()              -> make_id(col(T), col(S)) over the system columns timestamp, sequence
//   timestamp(id())   -> col(T)                            sequence(id()) -> col(S)
//
// An accessor chain that does not end at this() and an indexer stay as they are (their insides
// are converted). An expression that already reads col(N) is refused.

#include <optional>
#include <string>
#include <vector>

#include "oskel/columns/read/logical/logical_column.h"
#include "oskel/std/error.h"
#include "oskel/value/expr/tree.h"

namespace oskel::columns {

// An expression over a span's columns: `input` lists the distinct column paths it reads, `expr`
// reads input N as col(N).
struct EvalRestriction {
  std::vector<ColumnPathBuf> input;
  expr::Expression expr;

  // EvalRestriction { input: [timestamp, a.b], expr: col(0) < 5 }
  std::string debug_text() const;
  friend bool operator==(const EvalRestriction&, const EvalRestriction&) = default;
};

// The conversion; fails with "inbound `col(N)` expressions are not allowed".
Result<EvalRestriction> to_column_expression(expr::Expression expression);

// The same conversion under the name its callers over numbered columns use.
inline Result<EvalRestriction> rewrite_to_column_references(expr::Expression expression) {
  return to_column_expression(std::move(expression));
}

// Joins conditions with `and` from the left: a, b, c -> (a and b) and c; one condition is
// returned as it is; none gives none.
std::optional<expr::Expression> conjoin_conditions(std::vector<expr::Expression> conditions);

// The system column names of a span's rows.
inline constexpr std::string_view kTimestampColumn = "timestamp";
inline constexpr std::string_view kSequenceColumn = "sequence";
inline constexpr std::string_view kStatisticsColumn = "statistics";

}  // namespace oskel::columns
