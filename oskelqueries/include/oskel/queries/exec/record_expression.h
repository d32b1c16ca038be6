#pragma once

// A record read's condition and projection, compiled against the record they read: `this` (the
// whole document), `id`, `now`, the query's parameters and, for a read of raw-JSON columns, the
// numbered sparse columns that stand for accessor paths into the document. Each compiled part
// says where the record's parts must land in the scratch row its programs read
// (`CompiledReadRecordsProducerSourceColumns`), and a sparse-columns read also gets the
// accessors that extract its columns.
//
// The numbering of `this` and `id` is the expression library's (`RecordColumnState`): a part
// takes the next free input column on first use and keeps it; sparse column i is input column i.
// The condition and the projection number their parts apart, so each names only what it reads.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oskel/std/error.h"
#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/expr/query_environment.h"
#include "oskel/value/expr/tree.h"
#include "oskel/value/json/columnar.h"

namespace oskel::queries {

struct CompiledReadRecordsProducerSourceColumns {
  std::optional<uint64_t> this_col;
  std::optional<uint64_t> id_col;
  // The sparse columns the read declared: column number and accessor path, in column order.
  std::vector<std::pair<uint64_t, std::vector<std::string>>> sparse_cols;

  // "CompiledReadRecordsProducerSourceColumns { this_col: Some(1), id_col: None, sparse_cols: [] }"
  std::string debug_string() const;
  friend bool operator==(const CompiledReadRecordsProducerSourceColumns&,
                         const CompiledReadRecordsProducerSourceColumns&) = default;
};

// One more than the largest slot the record names; 0 when it names none.
uint64_t optional_indexes_width(const CompiledReadRecordsProducerSourceColumns& columns);

// What a read lets its expressions see of the record.
struct RecordReadEnvironment {
  enum class Access : uint8_t { This = 0, None = 1, SparseColumns = 2 };
  Access access = Access::This;
  // SparseColumns: the accessor path of each declared column, the first one being column
  // `range_start`; the range is [range_start, range_start + paths).
  std::vector<std::vector<std::string>> accessor_paths;
  uint64_t range_start = 0;

  static RecordReadEnvironment this_document() { return {}; }
  static RecordReadEnvironment none() { return {Access::None, {}, 0}; }
  static RecordReadEnvironment sparse(std::vector<std::vector<std::string>> paths) {
    return {Access::SparseColumns, std::move(paths), 0};
  }
  // The environment of a select request: sparse columns when it names accessor paths, else the
  // whole document.
  static RecordReadEnvironment for_request(
      const std::optional<std::vector<std::vector<std::string>>>& paths) {
    return paths ? sparse(*paths) : this_document();
  }
};

struct CompiledRecordCondition {
  // None when the read has no condition.
  std::optional<expr::CompiledExpression> program;
  CompiledReadRecordsProducerSourceColumns columns;
  bool has_accessors = false;
  value::JsonColumnAccessors accessors;
};

struct CompiledRecordProjection {
  std::vector<expr::CompiledExpression> programs;
  CompiledReadRecordsProducerSourceColumns columns;
  bool has_accessors = false;
  value::JsonColumnAccessors accessors;
};

// Links and compiles the condition (link and compile errors are returned unchanged). What the
// environment does not allow (a column of a `this` read, `this` in a sparse read, a column out
// of the declared range) is a broken planner invariant and stops the program.
Result<CompiledRecordCondition> compile_read_condition(const RecordReadEnvironment& environment,
                                                       std::optional<expr::Expression> condition);
// The projections in order, sharing one numbering; the first error ends the list.
Result<CompiledRecordProjection> compile_read_projection(const RecordReadEnvironment& environment,
                                                         std::vector<expr::Expression> projection);

}  // namespace oskel::queries
