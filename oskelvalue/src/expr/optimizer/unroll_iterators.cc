// Pass 3 of the optimizer: some/every over a constant array become short-circuiting chains.
//
// The iteration they replace tests each body result: `some` is true at the first result that is
// exactly true, `every` is false at the first result that is exactly false, and anything else (a
// number, a string, null, undefined) decides nothing; the result is a boolean. The operators
// differ where a result is not a boolean: `and` is true only when both sides are exactly true,
// and a chain of one element would be the body's value itself. So each link is shaped to keep
// the iteration's result:
//   some:  b1 or (b2 or ...)                 a single element: b or false
//   every: not(b1 = false) and (...)         (a body made of and/or/not, which always gives a
//                                             boolean, is taken as it is)
// `x = false` is exactly true only when x is exactly false (undefined stays undefined, which
// `not` turns into true), so `not(x = false)` is the iteration's verdict on one element.

#include <utility>
#include <vector>

#include "oskel/std/panic.h"
#include "oskel/value/expr/optimizer/optimize.h"
#include "oskel/value/expr/rewrite.h"

namespace oskel::expr {
namespace {

using E = Expression;

// GCC 12 misreads the move of a freshly built boolean constant (through the constant's variant)
// as a read of the fields of the other alternatives.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
[[gnu::noinline]] E false_constant() { return E::constant(Constant::boolean(false)); }
#pragma GCC diagnostic pop

// True for a node whose value is a boolean whatever its operands give.
bool always_boolean(const E& node) {
  return node.is_operator_call(Operator::And) || node.is_operator_call(Operator::Or) ||
         node.is_operator_call(Operator::Not);
}

E operator_call(Operator op, E a, E b) {
  return E::call(CallTarget::symbolic(op), Arguments<E>::of(std::move(a), std::move(b)));
}

E operator_call(Operator op, E a) {
  return E::call(CallTarget::symbolic(op), Arguments<E>::of(std::move(a)));
}


// The verdict of `every` on one body result, as an operand of `and`.
E every_link(E body) {
  if (always_boolean(body)) return body;
  return operator_call(Operator::Not, operator_call(Operator::Equal, std::move(body), false_constant()));
}

struct UnrollIterators {
  E post_visit(E node, const NoScope*) {
    auto* call = node.get_if<E::Call>();
    if (call == nullptr || call->target.form() != CallTarget::Form::ByName) return node;
    const std::string& name = call->target.name();
    if ((name != "some" && name != "every") || call->args.size() != 2) return node;
    const Constant* array = call->args[0].get_if<Constant>();
    if (array == nullptr || !array->is_array() || array->as_array().empty()) return node;
    const auto* lambda = call->args[1].get_if<E::Lambda>();
    if (lambda == nullptr || lambda->params.size() != 1) return node;
    return unroll(name, array->as_array(), *lambda);
  }

  [[gnu::noinline]] static E unroll(const std::string& name, const Constant::Array& elements,
                                    const E::Lambda& lambda) {
    if (name != "some" && name != "every") panic("should be `some` or `every`");
    if (lambda.params.size() != 1) panic("should only have one parameter in the lambda");
    const bool every = name == "every";
    const Operator op = every ? Operator::And : Operator::Or;
    const E parameter = E::variable(lambda.params[0]);
    auto body_of = [&](const Constant& element) {
      E body = replace_equal_subtrees(lambda.body, parameter, E::constant(element));
      return every ? every_link(std::move(body)) : body;
    };
    E acc = body_of(elements.back());
    if (elements.size() == 1 && !every && !always_boolean(acc)) {
      return operator_call(Operator::Or, std::move(acc), false_constant());
    }
    for (size_t i = elements.size() - 1; i-- > 0;) {
      acc = operator_call(op, body_of(elements[i]), std::move(acc));
    }
    return acc;
  }
};

}  // namespace

Expression unroll_iterators(Expression tree) {
  UnrollIterators pass;
  return rewrite(std::move(tree), pass);
}

}  // namespace oskel::expr
