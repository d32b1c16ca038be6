// The two passes that rewrite every expression of a level and nothing else: "simplify constants"
// and "optimize expressions". Both walk nested levels too, so an inner level is rewritten again
// for each level above it; their rewrites give the same result when repeated.

#include <utility>

#include "oskel/queries/optimizer/passes.h"
#include "oskel/queries/optimizer/plan_expressions.h"
#include "oskel/std/u128.h"
#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/expr/optimizer/optimize.h"
#include "oskel/value/expr/rewrite.h"

namespace oskel::queries {

namespace {

// The id `make_id(high, low)` makes from two number constants, or none.
std::optional<u128> constant_id(const Expression& high, const Expression& low) {
  const auto* h = high.get_if<expr::Constant>();
  const auto* l = low.get_if<expr::Constant>();
  if (h == nullptr || l == nullptr || !h->is_num() || !l->is_num()) return std::nullopt;
  const value::Value id = expr::make_id_value(h->to_value(), l->to_value());
  if (id.is_uint128()) return id.as_uint128();
  if (id.is_decimal() && !id.as_decimal().negative()) {
    if (auto whole = id.as_decimal().to_u128()) return *whole;
  }
  return std::nullopt;
}

struct ConstantMakeId {
  Expression post_visit(Expression node, const expr::NoScope*) {
    const auto* call = std::as_const(node).get_if<Expression::Call>();
    if (call == nullptr || call->target.form() != expr::CallTarget::Form::ByName) return node;
    if (call->target.name() != "make_id" || call->args.size() != 2) return node;
    const std::optional<u128> id = constant_id(call->args[0], call->args[1]);
    if (!id) return node;
    return Expression::constant(expr::Constant::num(format_u128(*id)));
  }
};

class SimplifyConstants final : public OptimizerPass {
 public:
  std::string_view name() const override { return "simplify constants"; }
  QueryPlan rewrite(QueryPlan level, runtime::Namespace&) const override {
    level = map_plan_expressions(std::move(level), [](Expression e) {
      return expr::precompute_constant_datetimes(std::move(e));
    });
    return map_plan_expressions(
        std::move(level), [](Expression e) { return precompute_constant_make_id(std::move(e)); });
  }
};

class OptimizeExpressions final : public OptimizerPass {
 public:
  std::string_view name() const override { return "optimize expressions"; }
  QueryPlan rewrite(QueryPlan level, runtime::Namespace&) const override {
    return map_plan_expressions(std::move(level), [](Expression e) {
      return expr::optimize_expression_tree(std::move(e));
    });
  }
};

}  // namespace

Expression precompute_constant_make_id(Expression tree) {
  ConstantMakeId step;
  return expr::rewrite(std::move(tree), step);
}

const OptimizerPass& simplify_constants_pass() {
  static const SimplifyConstants pass;
  return pass;
}

const OptimizerPass& optimize_expressions_pass() {
  static const OptimizeExpressions pass;
  return pass;
}

}  // namespace oskel::queries
