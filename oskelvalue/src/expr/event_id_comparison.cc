/*
 * Rewrites an equality between kiv_id of the record id and a string constant into a direct
 * comparison of the record id with a number. convert_kiv_id_comparisons hands each step to
 * rewrite, and a node that fails any check comes back unchanged.
 */
#include "oskel/value/expr/event_id_comparison.h"

#include <optional>
#include <string>
#include <utility>

#include "oskel/std/u128.h"
#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/expr/rewrite.h"
#include "oskel/value/functions/event_id.h"

namespace oskel::expr {
namespace {

bool is_kiv_id_of_record_id(const Expression& node) {
  const auto* call = node.get_if<Expression::Call>();
  if (!call || call->target.form() != CallTarget::Form::ByName) return false;
  // Only the first argument is examined, and it must be the id variable itself, not an expression
  // containing it.
  if (call->target.name() != "kiv_id" || call->args.empty()) return false;
  const auto* var = call->args[0].get_if<Variable>();
  return var && var->form() == Variable::Form::Id;
}

// The id an event id text spells, through the same steps the query functions take: the text's
// two halves, joined into the id number.
std::optional<u128> event_id_number(const std::string& text) {
  auto halves = value::parse_event_id(value::Value::str_view(text, false));
  if (!halves) return std::nullopt;
  const value::Value id = make_id_value(std::move(halves->first), std::move(halves->second));
  if (id.is_uint128()) return id.as_uint128();
  // A negative decimal, or one to_u128 cannot convert, yields no id, so the comparison stays as
  // written.
  if (id.is_decimal() && !id.as_decimal().negative()) {
    if (auto whole = id.as_decimal().to_u128()) return *whole;
  }
  return std::nullopt;
}

}  // namespace

std::pair<Expression, bool> rewrite_kiv_id_comparison(Expression node) {
  const auto* eq = std::as_const(node).get_if<Expression::Call>();
  if (!eq || !eq->target.is_symbolic(Operator::Equal) || eq->args.size() != 2) {
    return {std::move(node), true};
  }
  // Operand order matters: the call must be on the left and the string on the right, so the
  // mirrored form is left alone.
  if (!is_kiv_id_of_record_id(eq->args[0])) return {std::move(node), true};
  const auto* literal = eq->args[1].get_if<Constant>();
  if (!literal || !literal->is_str()) return {std::move(node), true};
  const std::optional<u128> id = event_id_number(literal->as_str());
  if (!id) return {std::move(node), true};

  // The old operands go with the old node.
  Expression replacement = Expression::call(
      eq->target, Arguments<Expression>::of(Expression::variable(Variable::id()),
                                            Expression::constant(Constant::num(format_u128(*id)))));
  // eq and literal point into node, so the replacement is built while node is still intact. The
  // flag is false only for a replaced node.
  return {std::move(replacement), false};
}

Expression convert_kiv_id_comparisons(Expression tree) {
  KivIdComparisonRewrite step;
  return rewrite(std::move(tree), step);
}

}  // namespace oskel::expr
