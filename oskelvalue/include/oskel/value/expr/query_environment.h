#pragma once

// The two environments the query side links its per-record expressions against.
//
// - The record environment serves a record source's condition and projections: the record's
//   document (`this`) and id take input columns on first use, shared by the source's condition
//   and all its projections, after the source's sparse columns; `col(N)` reads sparse column N
//   when the planner allowed it.
// - The index environment serves declared index expressions and storage filters: the id is
//   always input column 0 and the document column 1; such an entry has no other column, so
//   `col(N)` is refused with a link error (the index procedures skip such an expression, a
//   storage filter returns it as its error).
//
// In both, value slot 0 is kept for `now` and parameter n lives in slot n + 1.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "oskel/std/error.h"
#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/expr/linker.h"

namespace oskel::expr {

// What one expression (a condition, or a whole projection list) may read of the record.
struct EvalRequirements {
  enum class Kind : uint8_t { Value = 0, None = 1, SparseColumnRange = 2 };
  Kind kind = Kind::Value;
  uint64_t start = 0;  // SparseColumnRange only
  uint64_t end = 0;

  static EvalRequirements value() { return {Kind::Value, 0, 0}; }
  static EvalRequirements none() { return {Kind::None, 0, 0}; }
  static EvalRequirements sparse(uint64_t start, uint64_t end) {
    return {Kind::SparseColumnRange, start, end};
  }
};

// The input-row layout of one record source, shared by its condition and projections. Fields
// only go from absent to present; `next_column` only grows.
struct RecordColumnState {
  std::optional<uint64_t> this_col;
  std::optional<uint64_t> id_col;
  std::optional<uint64_t> now_slot;
  std::vector<std::vector<std::string>> sparse_columns;  // sparse column i is input column i
  uint64_t next_column = 0;

  explicit RecordColumnState(std::vector<std::vector<std::string>> sparse = {})
      : sparse_columns(std::move(sparse)), next_column(sparse_columns.size()) {}
};

// The environment of one expression or projection list over a source's shared state. Anything
// its requirement does not allow stops the program: the planner set the requirement from the
// expression, so a mismatch is a broken invariant, not a user error.
struct RecordEnvironment {
  EvalRequirements::Kind requirement;
  uint64_t range_start = 0;  // always 0: the requirement's own start is not consulted
  uint64_t range_end = 0;
  RecordColumnState* state;

  RecordEnvironment(const EvalRequirements& r, RecordColumnState& s)
      : requirement(r.kind), range_end(r.end), state(&s) {}
  Resolved resolve_variable(const Variable& v);
};

struct IndexEnvironment {
  std::optional<uint64_t>* now_slot;
  explicit IndexEnvironment(std::optional<uint64_t>& slot) : now_slot(&slot) {}
  Resolved resolve_variable(const Variable& v);
};

std::expected<LinkedExpression, LinkError> link_record_expression(Expression e,
                                                                  RecordEnvironment& env);
std::expected<LinkedExpression, LinkError> link_index_expression(Expression e,
                                                                 IndexEnvironment& env);

// Links and compiles a source's condition; the result carries the state's now slot as it stands
// after this link.
Result<CompiledExpression> compile_record_condition(Expression condition,
                                                    const EvalRequirements& requirement,
                                                    RecordColumnState& state);
// One projection of a list: links with the list's environment and compiles; the result carries
// the state's now slot after this link (so every projection after the first use of `now` in
// the source carries slot 0).
Result<CompiledExpression> link_and_compile_projection(Expression projection,
                                                       RecordEnvironment& env);
// The projections in order; the first error ends the list (and releases what was compiled).
Result<std::vector<CompiledExpression>> compile_record_projection(
    std::vector<Expression> projections, const EvalRequirements& requirement,
    RecordColumnState& state);
// A declared index's expression or a storage filter: input row (id, document).
Result<CompiledExpression> compile_index_expression(Expression expression);

}  // namespace oskel::expr
