// Pass 5 of the optimizer: the operands of each `and`/`or` chain in ascending order of cost, so
// that short-circuit evaluation skips the expensive ones as often as it can. Both operators give
// a boolean that depends on their operands' values alone, so the order changes no result.

#include <algorithm>
#include <utility>
#include <vector>

#include "oskel/value/expr/normalize.h"
#include "oskel/value/expr/optimizer/optimize.h"
#include "oskel/value/expr/rewrite.h"

namespace oskel::expr {
namespace {

using E = Expression;

// The cost of the node alone, without its children, which `expression_weight` adds. A constant
// costs 1 whatever its size. Only the relation between sums matters, as they are used just for
// sorting.
uint64_t node_weight(const E& node) {
  switch (node.kind()) {
    case NodeKind::Constant: return 1;
    case NodeKind::Accessor:
    case NodeKind::Indexer: return 10;
    case NodeKind::Call:
      switch (node.as<E::Call>().args.size()) {
        case 0: return 2;
        case 1: return 4;
        case 2: return 8;
        case 3: return 12;
        default: return 20;
      }
    case NodeKind::Array: return 11;
    case NodeKind::Object: return 15;
    case NodeKind::Variable: return 9;
    case NodeKind::Lambda: return 5;
    case NodeKind::Block: return 6;
    case NodeKind::IfThenElse: return 3;
  }
  return 0;
}

// Takes over at the topmost call of a chain, before its operands are visited, so the chain is
// sorted as a whole and not pair by pair.
struct ReorderAndOr {
  std::pair<E, bool> pre_visit(E node) {
    const auto* call = node.get_if<E::Call>();
    if (call == nullptr || call->target.form() != CallTarget::Form::Symbolic ||
        call->args.size() != 2) {
      return {std::move(node), true};
    }
    const Operator op = call->target.op();
    if (op != Operator::And && op != Operator::Or) return {std::move(node), true};
    // False keeps the walk from descending again, since `reorder` has already rewritten the
    // operands.
    return {reorder(std::move(node), op), false};
  }

  [[gnu::noinline]] E reorder(E chain, Operator op) {
    std::vector<E> operands;
    std::vector<E> stack;
    stack.push_back(std::move(chain));
    while (!stack.empty()) {
      E n = std::move(stack.back());
      stack.pop_back();
      if (n.is_operator_call(op)) {
        std::vector<E> args = std::move(n.as<E::Call>().args).into_vector();
        // Reversed for the stack, so the operands are collected in source order, which the stable
        // sort relies on for ties.
        for (size_t i = args.size(); i-- > 0;) stack.push_back(std::move(args[i]));
      } else {
        operands.push_back(std::move(n));
      }
    }
    // The operands are no longer calls of `op`, but may hold chains further down, such as an `or`
    // inside an `and`; the same pass sorts those here.
    for (E& operand : operands) rewrite_in_place(operand, *this);
    if (operands.size() > 1) {
      std::vector<std::pair<uint64_t, size_t>> order;
      order.reserve(operands.size());
      for (size_t i = 0; i < operands.size(); ++i) {
        // Each weight is computed once, up front, because it walks the whole operand; the index
        // lets the sort move small pairs instead of nodes.
        order.emplace_back(expression_weight(operands[i]), i);
      }
      // Stable, so operands of equal weight keep their source order. With `this.a == 1 and x`, the
      // comparison weighs 8 + 10 + 9 + 1 = 28 and the variable 9, so `x` goes first.
      std::stable_sort(order.begin(), order.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<E> sorted;
      sorted.reserve(operands.size());
      for (const auto& [weight, i] : order) sorted.push_back(std::move(operands[i]));
      operands = std::move(sorted);
    }
    // Sorted operands fill the leaves from left to right, so the cheapest is the leftmost; a
    // single operand comes back without a call around it.
    return balanced_binary_from_operands(std::move(operands), CallTarget::symbolic(op));
  }
};

}  // namespace

// Sums the weights of all nodes in the tree, so the order of the visits is irrelevant. A lambda
// body is counted once, however many elements it may run over.
uint64_t expression_weight(const Expression& tree) {
  // An explicit stack: operands can be as deep as the deepest tree the parser accepts.
  uint64_t total = 0;
  std::vector<const E*> stack{&tree};
  while (!stack.empty()) {
    // The reference binds to the tree's node and not to the stack slot, so it outlives the pop and
    // the pushes below.
    const E& n = *stack.back();
    stack.pop_back();
    total += node_weight(n);
    switch (n.kind()) {
      case NodeKind::Constant:
      case NodeKind::Variable: break;
      case NodeKind::Accessor: stack.push_back(&n.as<E::Accessor>().target); break;
      case NodeKind::Indexer:
        stack.push_back(&n.as<E::Indexer>().target);
        stack.push_back(&n.as<E::Indexer>().index);
        break;
      case NodeKind::Call:
        n.as<E::Call>().args.for_each([&](const E& a) { stack.push_back(&a); });
        break;
      case NodeKind::Array:
        for (const E& e : n.as<E::Array>().elements) stack.push_back(&e);
        break;
      case NodeKind::Object:
        for (const auto& m : n.as<E::Object>().members) stack.push_back(&m.second);
        break;
      case NodeKind::Lambda: stack.push_back(&n.as<E::Lambda>().body); break;
      case NodeKind::Block:
        for (const auto& b : n.as<E::Block>().bindings) stack.push_back(&b.second);
        stack.push_back(&n.as<E::Block>().body);
        break;
      case NodeKind::IfThenElse: {
        const auto& x = n.as<E::IfThenElse>();
        stack.push_back(&x.condition);
        stack.push_back(&x.then_branch);
        stack.push_back(&x.else_branch);
        break;
      }
    }
  }
  return total;
}

Expression reorder_and_or(Expression tree) {
  ReorderAndOr pass;
  return rewrite(std::move(tree), pass);
}

}  // namespace oskel::expr
