#pragma once

// The row a record read fills for each record, and what every record step shares about it: the
// id as a value, the layout of the slots a compiled condition or projection reads, and the
// evaluation of one compiled record column over the row.
//
// The row is owned by the pipeline and reused: before the first record it is extended with absent
// slots to the layout's width, after every record each value is dropped and its slot is absent
// again; the width stays, so that no record pays for building the slots anew.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"
#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/value/value.h"

namespace oskel::queries {

using value::Value;

// A record as a source hands it to a producer: its id and, unless the byte filter rejected the
// record, its raw JSON text (valid during the call only).
struct RecordInput {
  u128 id = 0;
  std::optional<std::string_view> payload;
};

// The id as expressions see it: a decimal (scale 0) while the high half is at most 0xFFFFFFFF
// (the id fits in 96 bits), else an unsigned 128-bit integer.
Value record_id_value(u128 id);

// What a compiled condition or projection expects of the record row: its width and where `id`
// and `this` go. Sparse accessor columns lie below both.
struct RecordLayout {
  std::size_t slots = 0;
  std::optional<std::size_t> id_col;
  std::optional<std::size_t> this_col;
};

// The evaluation side of a task: its budget and the vertex's fixed current time.
struct RecordTask {
  runtime::TaskExecutionContext* context = nullptr;
  std::optional<std::uint64_t> now;
  Result<void> check_budget() { return context->check_budget(); }
};

// The pipeline's reusable record row.
class RecordRow {
 public:
  // Extends the row to the layout's width and stores the id in its `id` slot. An `id` slot
  // beyond the layout's own width is a broken invariant.
  void write_id(const RecordLayout& layout, u128 id);
  // Extends the row to `slots` without writing anything.
  void extend(std::size_t slots);
  // Every slot absent again; the width stays.
  void clear();

  std::vector<Value>& slots() { return slots_; }
  std::span<const Value> view() const { return slots_; }

 private:
  std::vector<Value> slots_;
};

// Clears the row on every path out of a scope.
struct RecordRowClear {
  RecordRow& row;
  ~RecordRowClear() { row.clear(); }
};

// One compiled expression over the record row, with the task's current time when it reads
// `now`. Never fails: what cannot be computed is absent.
inline Value evaluate_record_column(const expr::CompiledExpression& column, const RecordTask& task,
                                    std::span<const Value> row) {
  return column.evaluate(column.now_slot() ? task.now : std::nullopt, row);
}

// Only the boolean true holds.
inline bool holds(const Value& v) { return v.is_bool() && v.as_bool(); }

inline bool condition_holds(const expr::CompiledExpression& condition, const RecordTask& task,
                            std::span<const Value> row) {
  return condition.holds(condition.now_slot() ? task.now : std::nullopt, row);
}

}  // namespace oskel::queries
