// Pass 3 of the optimizer: some/every over a constant array become chains of `or` (some) and
// `and` (every) over the body with each element put in place of the parameter.
//
// The chain follows the operators' rules, not the iteration's: `and` and `or` are true only
// where their operands are exactly true, so a body result that is not a boolean makes an
// unrolled `every` false, and over a single element the call becomes the body's value itself.
// The filter, the store and every other user of the optimizer answer alike because they all
// evaluate the rewritten tree.
//
// Both operators give a boolean that depends only on the truth of their operands, so the shape of
// a chain changes no result. The chain is built balanced (the first half of the elements on the
// left), which for up to three elements is the right-nested chain b1 op (b2 op b3), and keeps the
// tree as low as the logarithm of the element count: a constant array of any length then unrolls
// to a tree that every later pass can walk on a bounded stack.
//
// Unrolling copies the body once per element, with the element in place of each occurrence of
// the parameter, and nested iterations multiply those copies. The copies made for one tree are
// bounded (kUnrollBudget nodes, constants counted by their elements): a call whose copies would
// pass the bound is left in a form that gives what the chain would, without copies. Over a single
// element that is the body with the parameter bound to the element (`let`); over two or more,
// `some` itself already answers as the chain does (true exactly when some result is exactly
// true, else false), and `every` does once its body is wrapped in `not not`, which is true
// exactly when the body is exactly true.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "oskel/std/panic.h"
#include "oskel/value/expr/normalize.h"
#include "oskel/value/expr/optimizer/optimize.h"
#include "oskel/value/expr/rewrite.h"

namespace oskel::expr {
namespace {

using E = Expression;

E operator_call(Operator op, E a) {
  return E::call(CallTarget::symbolic(op), Arguments<E>::of(std::move(a)));
}

// Counts the nodes of trees, each constant with its elements and members, and stops counting
// once the count passes `limit`: only whether a tree fits is asked, and a large tree is not
// walked to its end for that. Recurses once per level of a tree whose height the parser bounds.
struct SizeCount {
  uint64_t limit;
  const E* watched = nullptr;  // a variable whose occurrences are counted too
  uint64_t count = 0;
  uint64_t occurrences = 0;

  bool over() const { return count > limit; }

  void constant(const Constant& c) {
    if (++count > limit) return;
    if (c.is_array()) {
      for (const Constant& e : c.as_array()) {
        constant(e);
        if (over()) return;
      }
    } else if (c.is_object()) {
      for (const auto& m : c.as_object()) {
        constant(m.second);
        if (over()) return;
      }
    }
  }

  void node(const E& n) {
    if (over()) return;
    switch (n.kind()) {
      case NodeKind::Constant: constant(n.as<Constant>()); return;
      case NodeKind::Variable:
        ++count;
        if (watched != nullptr && n == *watched) ++occurrences;
        return;
      case NodeKind::Accessor:
        ++count;
        node(n.as<E::Accessor>().target);
        return;
      case NodeKind::Indexer:
        ++count;
        node(n.as<E::Indexer>().target);
        node(n.as<E::Indexer>().index);
        return;
      case NodeKind::Call:
        ++count;
        n.as<E::Call>().args.for_each([&](const E& a) { node(a); });
        return;
      case NodeKind::Array:
        ++count;
        for (const E& e : n.as<E::Array>().elements) node(e);
        return;
      case NodeKind::Object:
        ++count;
        for (const auto& m : n.as<E::Object>().members) node(m.second);
        return;
      case NodeKind::Lambda:
        ++count;
        node(n.as<E::Lambda>().body);
        return;
      case NodeKind::Block:
        ++count;
        for (const auto& b : n.as<E::Block>().bindings) node(b.second);
        node(n.as<E::Block>().body);
        return;
      case NodeKind::IfThenElse: {
        const auto& x = n.as<E::IfThenElse>();
        ++count;
        node(x.condition);
        node(x.then_branch);
        node(x.else_branch);
        return;
      }
    }
  }
};

struct UnrollIterators {
  uint64_t budget = kUnrollBudget;  // nodes the copies of this tree may still take

  E post_visit(E node, const NoScope*) {
    auto* call = node.get_if<E::Call>();
    if (call == nullptr || call->target.form() != CallTarget::Form::ByName) return node;
    const std::string& name = call->target.name();
    if ((name != "some" && name != "every") || call->args.size() != 2) return node;
    const Constant* array = call->args[0].get_if<Constant>();
    if (array == nullptr || !array->is_array() || array->as_array().empty()) return node;
    const auto* lambda = call->args[1].get_if<E::Lambda>();
    if (lambda == nullptr || lambda->params.size() != 1) return node;
    std::optional<E> unrolled = unroll(name, array->as_array(), *lambda, budget);
    if (unrolled) return std::move(*unrolled);
    return without_copies(std::move(node));
  }

  // The chain, or none when its copies would take more than `budget` nodes (then nothing is
  // taken from it).
  [[gnu::noinline]] static std::optional<E> unroll(const std::string& name,
                                                   const Constant::Array& elements,
                                                   const E::Lambda& lambda, uint64_t& budget) {
    if (name != "some" && name != "every") panic("should be `some` or `every`");
    if (lambda.params.size() != 1) panic("should only have one parameter in the lambda");
    // A copy is the body with each occurrence of the parameter replaced by the element: its size
    // is known before it is made.
    const E parameter = E::variable(lambda.params[0]);
    SizeCount body{budget / elements.size(), &parameter};
    body.node(lambda.body);
    if (body.over()) return std::nullopt;
    uint64_t left = budget;
    for (const Constant& element : elements) {
      SizeCount constant{left};
      constant.constant(element);
      if (constant.over()) return std::nullopt;
      const uint64_t grown = constant.count - 1;  // beyond the parameter's own node
      if (body.occurrences != 0 && grown > left / body.occurrences) return std::nullopt;
      const uint64_t copy = body.count + body.occurrences * grown;
      if (copy > left) return std::nullopt;
      left -= copy;
    }
    budget = left;
    std::vector<E> bodies;
    bodies.reserve(elements.size());
    for (const Constant& element : elements) {
      bodies.push_back(replace_equal_subtrees(lambda.body, parameter, E::constant(element)));
    }
    if (bodies.size() == 1) return std::move(bodies.front());
    const Operator op = name == "every" ? Operator::And : Operator::Or;
    return balanced_binary_from_operands(std::move(bodies), CallTarget::symbolic(op));
  }

  // The call in a form that answers as its chain would, for a call too large to unroll.
  [[gnu::noinline]] static E without_copies(E node) {
    auto& call = node.as<E::Call>();
    Constant::Array& elements = call.args[0].as<Constant>().as_array();
    auto& lambda = call.args[1].as<E::Lambda>();
    if (elements.size() == 1) {
      std::vector<E::Binding> binding;
      binding.emplace_back(lambda.params[0], E::constant(std::move(elements.front())));
      return E::block(std::move(binding), std::move(lambda.body));
    }
    if (call.target.name() == "every") {
      lambda.body =
          operator_call(Operator::Not, operator_call(Operator::Not, std::move(lambda.body)));
    }
    return node;
  }
};

}  // namespace

Expression unroll_iterators(Expression tree) {
  UnrollIterators pass;
  return rewrite(std::move(tree), pass);
}

}  // namespace oskel::expr
