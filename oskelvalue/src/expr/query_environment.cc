/*
 * Links expressions to the columns and slots they read when evaluated, then compiles them. Two
 * environments decide what a variable becomes: for records, columns are handed out on demand into
 * state kept by the caller; for indexes, the id and the value have fixed columns. Linking must
 * finish before compiling, because it records whether the current time is used and that mark goes
 * into the compiled result. Link and compile errors are converted to the general error type, while
 * a variable that contradicts the record requirement panics.
 */
#include "oskel/value/expr/query_environment.h"

#include <string>
#include <utility>

#include "oskel/std/panic.h"

namespace oskel::expr {

namespace {

// Gives a field a column on first use and the same one afterwards. With next_column at 2, an empty
// field gets 2 and next_column becomes 3; asking again returns 2.
uint64_t hand_out(std::optional<uint64_t>& field, uint64_t& next_column) {
  if (!field) field = next_column++;
  return *field;
}

Result<CompiledExpression> compile_linked(std::expected<LinkedExpression, LinkError> linked,
                                          std::optional<uint64_t> now_slot) {
  if (!linked) return std::unexpected(linked.error().to_error());
  auto compiled = compile_expression(std::move(*linked));
  if (!compiled) return std::unexpected(compiled.error().to_error());
  return CompiledExpression(now_slot, std::move(*compiled));
}

}  // namespace

Resolved RecordEnvironment::resolve_variable(const Variable& v) {
  using K = EvalRequirements::Kind;
  switch (v.form()) {
    // Slot 0 is taken by the current time, so parameters shift up by one: parameter 0 reads slot
    // 1.
    case Variable::Form::Parameter: return LinkedVariable::slot(v.number() + 1);
    case Variable::Form::Column:
      switch (requirement) {
        case K::Value:
          panic("unexpected column " + std::to_string(v.number()) + " (expected `this`)");
        case K::None: panic("unexpected column " + std::to_string(v.number()) + " (expected none)");
        case K::SparseColumnRange:
          // The range is half-open: with 3..6, columns 3, 4 and 5 pass and 6 panics. A column in
          // range keeps its own number instead of being handed a new one.
          if (v.number() < range_start || v.number() >= range_end) {
            panic("column " + std::to_string(v.number()) + " is out of bounds of " +
                  std::to_string(range_start) + ".." + std::to_string(range_end));
          }
          return LinkedVariable::column(v.number());
      }
      break;
    case Variable::Form::This:
      switch (requirement) {
        case K::Value: return LinkedVariable::column(hand_out(state->this_col, state->next_column));
        case K::None: panic("unexpected `this` (expected none)");
        case K::SparseColumnRange: panic("unexpected `this` (expected sparse columns)");
      }
      break;
    case Variable::Form::Id:
      return LinkedVariable::column(hand_out(state->id_col, state->next_column));
    // Besides resolving the variable, this marks slot 0 as needed; the mark is read once linking
    // is done.
    case Variable::Form::Now: state->now_slot = 0; return LinkedVariable::slot(0);
  }
  panic("internal error: entered unreachable code");
}

Resolved IndexEnvironment::resolve_variable(const Variable& v) {
  switch (v.form()) {
    case Variable::Form::Parameter: return LinkedVariable::slot(v.number() + 1);
    // A numbered column has no meaning in an index expression, and here that comes back as an
    // error for the caller instead of a panic.
    case Variable::Form::Column: return std::unexpected(LinkError::column_in_index(v.number()));
    case Variable::Form::This: return LinkedVariable::column(1);
    case Variable::Form::Id: return LinkedVariable::column(0);
    case Variable::Form::Now: *now_slot = 0; return LinkedVariable::slot(0);
  }
  panic("internal error: entered unreachable code");
}

std::expected<LinkedExpression, LinkError> link_record_expression(Expression e,
                                                                  RecordEnvironment& env) {
  return link_expression(std::move(e), env);
}

std::expected<LinkedExpression, LinkError> link_index_expression(Expression e,
                                                                 IndexEnvironment& env) {
  return link_expression(std::move(e), env);
}

Result<CompiledExpression> compile_record_condition(Expression condition,
                                                    const EvalRequirements& requirement,
                                                    RecordColumnState& state) {
  RecordEnvironment env(requirement, state);
  auto linked = link_record_expression(std::move(condition), env);
  // now_slot has to be read after the link step, which may just have set it.
  return compile_linked(std::move(linked), state.now_slot);
}

Result<CompiledExpression> link_and_compile_projection(Expression projection,
                                                       RecordEnvironment& env) {
  auto linked = link_record_expression(std::move(projection), env);
  return compile_linked(std::move(linked), env.state->now_slot);
}

Result<std::vector<CompiledExpression>> compile_record_projection(
    std::vector<Expression> projections, const EvalRequirements& requirement,
    RecordColumnState& state) {
  // One environment serves all projections, so they agree on columns: if the first uses this() and
  // gets column 0, the second reads column 0 as well.
  RecordEnvironment env(requirement, state);
  std::vector<CompiledExpression> out;
  out.reserve(projections.size());
  for (Expression& p : projections) {
    Result<CompiledExpression> c = link_and_compile_projection(std::move(p), env);
    // The first failure discards the projections compiled so far, but columns already handed out
    // stay recorded in state.
    if (!c) return std::unexpected(std::move(c).error());
    out.push_back(std::move(*c));
  }
  return out;
}

Result<CompiledExpression> compile_index_expression(Expression expression) {
  std::optional<uint64_t> now_slot;
  // The environment writes the mark into this local variable, so the variable must outlive the
  // link and be read after it.
  IndexEnvironment env(now_slot);
  auto linked = link_index_expression(std::move(expression), env);
  return compile_linked(std::move(linked), now_slot);
}

}  // namespace oskel::expr
