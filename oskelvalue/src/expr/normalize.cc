/*
 * Rewrites a parsed tree in place so that long `and`/`or` chains become trees of logarithmic
 * height, while other nodes keep their shape. The walk and the chain rebuild call each other: the
 * walk hands over a two-operand `and` or `or`, and the rebuild flattens it, walks each leaf and
 * joins the leaves again in source order. The same joining code serves parsed and compiled
 * expression trees through the two public builders, which need at least one operand.
 */
#include "oskel/value/expr/normalize.h"

#include "oskel/std/panic.h"

namespace oskel::expr {

namespace {

// Joins operands[begin, end) by halving the range, moving each operand out once. Five operands
// split into 2 and 3, and the 3 into 1 and 2, so the height grows with the logarithm of the count
// and the left-to-right order stays.
template <class N>
N balanced(std::vector<N>& operands, size_t begin, size_t end, const typename N::Target& target) {
  const size_t n = end - begin;
  // A lone operand comes back as it is, with no call around it.
  if (n == 1) return std::move(operands[begin]);
  const size_t mid = begin + n / 2;
  N left = balanced(operands, begin, mid, target);
  N right = balanced(operands, mid, end, target);
  return N::call(target, Arguments<N>::of(std::move(left), std::move(right)));
}

template <class N>
N balanced_from(std::vector<N> operands, const typename N::Target& target) {
  // An empty range must stop here: in `balanced` its right half would be the same empty range
  // again, and the recursion would not end.
  if (operands.empty()) panic("internal error: entered unreachable code");
  return balanced(operands, 0, operands.size(), target);
}

using PE = ParsedExpression;

void normalize(PE& node);

// The non-`op` leaves of the `op`-subtree under `chain`, left to right, collected with an
// explicit stack so that a long left-deep chain costs no recursion; then each leaf is normalised
// and the leaves are joined into a balanced tree. Kept out of line so that the frame of the
// per-level recursion stays small.
[[gnu::noinline]] void rebuild_chain(PE& chain, Operator op) {
  std::vector<PE> stack;
  std::vector<PE> operands;
  stack.push_back(std::move(chain));
  while (!stack.empty()) {
    PE n = std::move(stack.back());
    stack.pop_back();
    while (true) {
      auto* call = n.get_if<PE::Call>();
      // A call of the other operator is a leaf too: in `a and (b or c)` the `or` is kept whole
      // here and rebuilt by its own `normalize` call below.
      if (!call || !call->target.is_symbolic(op)) {
        operands.push_back(std::move(n));
        break;
      }
      const size_t count = call->args.size();
      // A call without arguments stays as a leaf; expanding it would drop it and could leave no
      // operands to join.
      if (count == 0) {
        operands.push_back(std::move(n));
        break;
      }
      if (count == 1) {
        // The argument lives inside `n`, so it is moved to a local first; assigning it straight to
        // `n` would overwrite the node that owns it.
        PE only = std::move(call->args[0]);
        n = std::move(only);
        continue;
      }
      std::vector<PE> args = std::move(call->args).into_vector();
      // Pushed last to first so that the leftmost is popped first: `(a and b) and c` yields a, b,
      // c.
      for (size_t i = args.size(); i-- > 0;) stack.push_back(std::move(args[i]));
      break;
    }
  }
  for (PE& operand : operands) normalize(operand);
  // `chain` was moved from at the start and gets its value back only here. Each popped node yields
  // a leaf, its single argument or at least two more nodes, so there is an operand to join.
  chain = balanced_from(std::move(operands), ParsedCallTarget::op(op));
}

// Recurses once per tree level with a frame that holds no node.
void normalize(PE& node) {
  switch (node.kind()) {
    case NodeKind::Constant:
    case NodeKind::Variable: return;
    case NodeKind::Accessor: normalize(node.as<PE::Accessor>().target); return;
    case NodeKind::Indexer:
      normalize(node.as<PE::Indexer>().target);
      normalize(node.as<PE::Indexer>().index);
      return;
    case NodeKind::Call: {
      auto& c = node.as<PE::Call>();
      if (c.args.size() == 2 &&
          (c.target.is_symbolic(Operator::And) || c.target.is_symbolic(Operator::Or))) {
        // The operator is passed by value because the rebuild moves `node` away; `c` refers into
        // that node and must not be used afterwards.
        rebuild_chain(node, c.target.op());
        return;
      }
      for (size_t i = 0; i < c.args.size(); ++i) normalize(c.args[i]);
      return;
    }
    case NodeKind::Array:
      for (PE& e : node.as<PE::Array>().elements) normalize(e);
      return;
    case NodeKind::Object:
      for (auto& m : node.as<PE::Object>().members) normalize(m.second);
      return;
    case NodeKind::Lambda: normalize(node.as<PE::Lambda>().body); return;
    case NodeKind::Block: {
      auto& b = node.as<PE::Block>();
      for (auto& binding : b.bindings) normalize(binding.second);
      normalize(b.body);
      return;
    }
    case NodeKind::IfThenElse: {
      auto& x = node.as<PE::IfThenElse>();
      normalize(x.condition);
      normalize(x.then_branch);
      normalize(x.else_branch);
      return;
    }
  }
}

}  // namespace

ParsedExpression normalize_parsed(ParsedExpression tree) {
  normalize(tree);
  return tree;
}

ParsedExpression balanced_binary_from_operands(std::vector<ParsedExpression> operands,
                                               const ParsedCallTarget& target) {
  return balanced_from(std::move(operands), target);
}

Expression balanced_binary_from_operands(std::vector<Expression> operands,
                                         const CallTarget& target) {
  return balanced_from(std::move(operands), target);
}

}  // namespace oskel::expr
