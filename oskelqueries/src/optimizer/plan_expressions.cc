/*
 * Reads, rewrites and splits expression trees for plan optimization. Trees to be changed are taken
 * by value and moved through, while the constant reader only looks at its argument. The functions
 * share no state and do not call one another.
 */
#include "oskel/queries/optimizer/plan_expressions.h"

#include "oskel/value/expr/rewrite.h"
#include "oskel/value/value/value.h"

namespace oskel::queries {

namespace {

struct ColumnSubstitution {
  const std::vector<Expression>* columns;
  std::pair<Expression, bool> pre_visit(Expression node) {
    // A column number at or past the end of the list stays a variable: with two replacements,
    // columns 0 and 1 are replaced and column 2 is kept.
    if (const auto* v = std::as_const(node).get_if<expr::Variable>();
        v != nullptr && v->form() == expr::Variable::Form::Column &&
        v->number() < columns->size()) {
      return {(*columns)[v->number()], false};
    }
    return {std::move(node), true};
  }
};

}  // namespace

std::optional<u128> constant_whole_number(const Expression& e) {
  const auto* c = e.get_if<expr::Constant>();
  if (c == nullptr || !c->is_num()) return std::nullopt;
  const value::Value v = c->to_value();
  if (v.is_uint128()) return v.as_uint128();
  // A negative decimal, or one that to_u128 gives no value for, ends as nullopt, just like a
  // non-constant.
  if (v.is_decimal() && !v.as_decimal().negative()) {
    if (auto whole = v.as_decimal().to_u128()) return *whole;
  }
  return std::nullopt;
}

Expression substitute_columns(Expression tree, const std::vector<Expression>& columns) {
  ColumnSubstitution step{&columns};
  return expr::rewrite(std::move(tree), step);
}

std::vector<Expression> column_references(uint64_t n) {
  std::vector<Expression> out;
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) out.push_back(Expression::variable(expr::Variable::column(i)));
  return out;
}

std::vector<Expression> conjuncts(Expression condition) {
  std::vector<Expression> out;
  std::vector<Expression> pending;
  pending.push_back(std::move(condition));
  while (!pending.empty()) {
    Expression e = std::move(pending.back());
    pending.pop_back();
    if (e.is_operator_call(expr::Operator::And) && e.as<Expression::Call>().args.size() == 2) {
      auto& args = e.as<Expression::Call>().args;
      // The right side is pushed first so that the left is popped first: (a AND b) AND c comes out
      // as a, b, c.
      pending.push_back(std::move(args[1]));
      pending.push_back(std::move(args[0]));
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace oskel::queries
