#pragma once

// The generic depth-first rewrite of expression trees (both stages) and the visitors that belong
// to the tree itself.
//
// A visitor defines any of these hooks (absent hooks keep the default):
//   std::pair<Node, bool> pre_visit(Node node)
//       on entering a node: the node to go on with and whether to descend into it (default:
//       unchanged, descend). A node not descended into is the result as returned.
//   std::optional<State> enter_scope(const Node& node, const State* outer)
//       on entering a node: a scope state for this node's children, or none to keep the outer
//       one. `State` is the visitor's member type; visitors without it have no scope.
//   Node post_visit(Node node, const State* scope)
//       after the children were rewritten: the final node (default: unchanged).
// Children are rewritten in field order: accessor target; indexer target then index; call
// arguments in order; array elements; object member values by name; lambda body; block bound
// nodes (with the scope from outside the block) then its body; condition, then, else. The rewrite
// recurses once per tree level; parsed trees are bounded in height (kMaxTreeHeight).

#include <map>
#include <optional>
#include <type_traits>
#include <utility>

#include "oskel/std/panic.h"
#include "oskel/value/expr/tree.h"

namespace oskel::expr {

struct NoScope {};

namespace detail {

template <class V>
auto visitor_state_type() {
  if constexpr (requires { typename V::State; }) {
    return std::type_identity<typename V::State>{};
  } else {
    return std::type_identity<NoScope>{};
  }
}

template <class V>
using VisitorState = typename decltype(visitor_state_type<V>())::type;

// The hooks run in functions of their own, so that the node temporaries they need stay out of
// the frame of the per-level recursion below.
template <class S, class V>
[[gnu::noinline]] bool run_pre_visit(Node<S>& node, V& v) {
  auto [next, descend] = v.pre_visit(std::move(node));
  node = std::move(next);
  return descend;
}

template <class S, class V, class St>
[[gnu::noinline]] void run_post_visit(Node<S>& node, V& v, const St* scope) {
  Node<S> out = v.post_visit(std::move(node), scope);
  node = std::move(out);
}

template <class S, class V>
void rewrite_node_in_place(Node<S>& node, V& v, const VisitorState<V>* outer) {
  using N = Node<S>;
  using St = VisitorState<V>;
  if constexpr (requires { v.pre_visit(std::move(node)); }) {
    if (!run_pre_visit(node, v)) return;
  }
  std::optional<St> own;
  const St* inner = outer;
  if constexpr (requires { v.enter_scope(node, outer); }) {
    own = v.enter_scope(node, outer);
    if (own) inner = &*own;
  }
  switch (node.kind()) {
    case NodeKind::Constant:
    case NodeKind::Variable: break;
    case NodeKind::Accessor:
      rewrite_node_in_place(node.template as<typename N::Accessor>().target, v, inner);
      break;
    case NodeKind::Indexer: {
      auto& x = node.template as<typename N::Indexer>();
      rewrite_node_in_place(x.target, v, inner);
      rewrite_node_in_place(x.index, v, inner);
      break;
    }
    case NodeKind::Call: {
      auto& args = node.template as<typename N::Call>().args;
      for (size_t i = 0; i < args.size(); ++i) rewrite_node_in_place(args[i], v, inner);
      break;
    }
    case NodeKind::Array:
      for (N& e : node.template as<typename N::Array>().elements)
        rewrite_node_in_place(e, v, inner);
      break;
    case NodeKind::Object:
      for (auto& m : node.template as<typename N::Object>().members) {
        rewrite_node_in_place(m.second, v, inner);
      }
      break;
    case NodeKind::Lambda:
      rewrite_node_in_place(node.template as<typename N::Lambda>().body, v, inner);
      break;
    case NodeKind::Block: {
      auto& b = node.template as<typename N::Block>();
      for (auto& binding : b.bindings) rewrite_node_in_place(binding.second, v, outer);
      rewrite_node_in_place(b.body, v, inner);
      break;
    }
    case NodeKind::IfThenElse: {
      auto& x = node.template as<typename N::IfThenElse>();
      rewrite_node_in_place(x.condition, v, inner);
      rewrite_node_in_place(x.then_branch, v, inner);
      rewrite_node_in_place(x.else_branch, v, inner);
      break;
    }
  }
  if constexpr (requires { v.post_visit(std::move(node), inner); }) {
    run_post_visit(node, v, inner);
  }
}

}  // namespace detail

// Rewrites `node` with `visitor`, starting with the enclosing scope `scope` (or none). The
// in-place form does the same on a node the caller keeps.
template <class S, class V>
void rewrite_in_place(Node<S>& node, V& visitor, const detail::VisitorState<V>* scope = nullptr) {
  detail::rewrite_node_in_place(node, visitor, scope);
}

template <class S, class V>
Node<S> rewrite(Node<S> node, V& visitor, const detail::VisitorState<V>* scope = nullptr) {
  detail::rewrite_node_in_place(node, visitor, scope);
  return node;
}

// Renumbers parameters in order of first appearance in a post-order walk (a body before its own
// parameter list), from 0. Trees that differ only in their parameter numbers come out equal.
Expression renumber_parameters(Expression tree);

// Replaces every `Column` i by `Column` mapping[i]; stops the program with "column has no index
// mapping" for a column the mapping lacks.
Expression map_columns(Expression tree, const std::map<uint64_t, uint64_t>& mapping);

// Replaces every subtree equal to `target` by a copy of `replacement`, outermost first; a copy
// put in place is not searched again.
Expression replace_equal_subtrees(Expression tree, const Expression& target,
                                  const Expression& replacement);

// The post-order hook turning `x['name']` (an indexer whose index is a string constant) into the
// member access `x.name`.
struct IndexToAccessor {
  Expression post_visit(Expression node, const NoScope*);
};

// Runs IndexToAccessor over the whole tree.
Expression index_to_accessor(Expression tree);

}  // namespace oskel::expr
