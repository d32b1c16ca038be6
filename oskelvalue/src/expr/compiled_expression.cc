/*
 * Ties linking, compiling and evaluating together. An expression is linked against an environment
 * that turns its variables into slots or columns, then compiled into a node tree. Evaluation
 * builds a context from the row and the slots, fills the slot for the query time if there is one,
 * and runs the root node.
 */
#include "oskel/value/expr/compiled_expression.h"

#include <utility>

#include "oskel/value/functions/numeric_functions.h"

namespace oskel::expr {

using value::Value;

Value CompiledExpression::evaluate_tree(std::optional<uint64_t> query_time,
                                        std::span<const Value> row) const {
  EvalContext ctx;
  ctx.row = row;
  if (now_slot_) {
    ctx.slots.set(*now_slot_, query_time ? Value::decimal(value::Decimal::from_u64(*query_time))
                                         : Value::absent());
  }
  return root_.evaluate(ctx);
}

Value CompiledExpression::evaluate_with_slots(value::ValueSlots slots,
                                              std::optional<uint64_t> query_time,
                                              std::span<const Value> row) const {
  EvalContext ctx{std::move(slots), row};
  if (now_slot_) {
    // Written after the caller's slots are moved in, so it replaces whatever they held at this
    // index; without a query time the slot becomes empty.
    ctx.slots.set(*now_slot_, query_time ? Value::decimal(value::Decimal::from_u64(*query_time))
                                         : Value::absent());
  }
  return root_.evaluate(ctx);
}

Result<CompiledExpression> link_and_compile_expression(Expression expression) {
  return link_and_compile_with(std::move(expression), FreeEnvironment{});
}

Result<CompiledExpression> link_and_compile_block_expression(Expression expression) {
  return link_and_compile_with(std::move(expression), BlockEnvironment{});
}

Result<CompiledExpression, ExpressionError> link_and_compile_optimized(Expression expression) {
  // Wraps the optimizer's environment to note whether linking met `now`. The flag is final only
  // after link_expression returns, and without it the compiled expression gets no slot for the
  // query time.
  struct Environment {
    OptimizerEnvironment inner{0, 1, 2};
    bool reads_now = false;
    Resolved resolve_variable(const Variable& v) {
      if (v.form() == Variable::Form::Now) reads_now = true;
      return inner.resolve_variable(v);
    }
  } env;
  auto linked = link_expression(std::move(expression), env);
  if (!linked) return std::unexpected(ExpressionError::link(linked.error()));
  auto compiled = compile_expression(std::move(*linked));
  if (!compiled) return std::unexpected(ExpressionError::compile(compiled.error()));
  return CompiledExpression(
      env.reads_now ? std::optional<uint64_t>(env.inner.now_slot) : std::nullopt,
      std::move(*compiled));
}

Value make_id_value(Value high, Value low) {
  return value::fn_make_id(std::move(high), std::move(low));
}

}  // namespace oskel::expr
