/*
 * Compiles the condition or the projection of a record read, together with the columns and
 * accessors that the compiled programs read from. Both entry points take the same path: the read
 * environment yields the evaluation requirements and a column state, the expressions are compiled
 * against that state, and the columns are then taken from the state and the environment. For a
 * sparse read, each of these results numbers its columns from range_start, and those numbers have
 * to agree.
 */
#include "oskel/queries/exec/record_expression.h"

#include <algorithm>
#include <string_view>

namespace oskel::queries {

namespace {

expr::EvalRequirements requirement_of(const RecordReadEnvironment& env) {
  switch (env.access) {
    case RecordReadEnvironment::Access::This: return expr::EvalRequirements::value();
    case RecordReadEnvironment::Access::None: return expr::EvalRequirements::none();
    case RecordReadEnvironment::Access::SparseColumns: break;
  }
  // The range is half-open: a range_start of 2 with two paths asks for columns 2 and 3, passed as
  // (2, 4).
  return expr::EvalRequirements::sparse(env.range_start,
                                        env.range_start + env.accessor_paths.size());
}

// The column state of one compiled part: sparse column i is input column i, so a range that
// does not start at 0 still leaves its columns where their numbers say.
expr::RecordColumnState state_of(const RecordReadEnvironment& env) {
  if (env.access != RecordReadEnvironment::Access::SparseColumns) return expr::RecordColumnState();
  // Empty paths pad the slots below range_start, so with a range_start of 2 the first accessor
  // path lands at index 2.
  std::vector<std::vector<std::string>> columns(env.range_start);
  columns.insert(columns.end(), env.accessor_paths.begin(), env.accessor_paths.end());
  return expr::RecordColumnState(std::move(columns));
}

CompiledReadRecordsProducerSourceColumns columns_of(const RecordReadEnvironment& env,
                                                    const expr::RecordColumnState& state) {
  CompiledReadRecordsProducerSourceColumns c;
  c.this_col = state.this_col;
  c.id_col = state.id_col;
  if (env.access == RecordReadEnvironment::Access::SparseColumns) {
    for (size_t i = 0; i < env.accessor_paths.size(); ++i) {
      c.sparse_cols.emplace_back(env.range_start + i, env.accessor_paths[i]);
    }
  }
  return c;
}

// The accessors of a sparse read: each path under its column number, in order.
bool register_accessors(const RecordReadEnvironment& env, value::JsonColumnAccessors& out) {
  // Other access modes leave `out` untouched. A sparse read without paths still answers true, with
  // accessors compiled from an empty trie.
  if (env.access != RecordReadEnvironment::Access::SparseColumns) return false;
  value::JsonColumnAccessorTrie trie;
  for (size_t i = 0; i < env.accessor_paths.size(); ++i) {
    std::vector<std::string_view> path(env.accessor_paths[i].begin(), env.accessor_paths[i].end());
    value::JsonColumnAccessors::include(trie, path, env.range_start + i);
  }
  out = value::JsonColumnAccessors::compile(trie);
  return true;
}

std::string optional_text(const std::optional<uint64_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

}  // namespace

std::string CompiledReadRecordsProducerSourceColumns::debug_string() const {
  std::string out =
      "CompiledReadRecordsProducerSourceColumns { this_col: " + optional_text(this_col) +
      ", id_col: " + optional_text(id_col) + ", sparse_cols: [";
  for (size_t i = 0; i < sparse_cols.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(sparse_cols[i].first) + ": ";
    for (size_t k = 0; k < sparse_cols[i].second.size(); ++k) {
      if (k > 0) out += '.';
      out += sparse_cols[i].second[k];
    }
  }
  return out + "] }";
}

// One more than the highest column number in use, not the number of columns: an id_col of 0 and a
// sparse column 4 give 5. Without columns the width is 0.
uint64_t optional_indexes_width(const CompiledReadRecordsProducerSourceColumns& columns) {
  uint64_t width = 0;
  if (columns.this_col) width = std::max(width, *columns.this_col + 1);
  if (columns.id_col) width = std::max(width, *columns.id_col + 1);
  for (const auto& [column, path] : columns.sparse_cols) width = std::max(width, column + 1);
  return width;
}

Result<CompiledRecordCondition> compile_read_condition(const RecordReadEnvironment& environment,
                                                       std::optional<expr::Expression> condition) {
  expr::RecordColumnState state = state_of(environment);
  CompiledRecordCondition out;
  // Without a condition the program stays empty, but the columns and accessors below are filled
  // all the same.
  if (condition) {
    out.program.emplace(OSKEL_TRY(
        expr::compile_record_condition(std::move(*condition), requirement_of(environment), state)));
  }
  // Comes after the compile, which is handed the same state: this_col and id_col are read as the
  // compile left them.
  out.columns = columns_of(environment, state);
  out.has_accessors = register_accessors(environment, out.accessors);
  return out;
}

Result<CompiledRecordProjection> compile_read_projection(const RecordReadEnvironment& environment,
                                                         std::vector<expr::Expression> projection) {
  expr::RecordColumnState state = state_of(environment);
  CompiledRecordProjection out;
  // The whole projection is compiled against one state, so its programs share one column
  // numbering. A failure returns here, before any columns or accessors are built.
  out.programs = OSKEL_TRY(
      expr::compile_record_projection(std::move(projection), requirement_of(environment), state));
  out.columns = columns_of(environment, state);
  out.has_accessors = register_accessors(environment, out.accessors);
  return out;
}

}  // namespace oskel::queries
