#pragma once

// Folds a binary tree bottom-up over an explicit stack instead of recursion: predicate trees
// built from query text nest as deep as they are long (an `and` of many equalities, an index
// text chaining many operators), so a recursive walk would run out of stack.

#include <optional>
#include <utility>
#include <vector>

namespace oskel {

// Post-order over `root`, whose inner nodes hold their children in `left` and `right` (any
// pointer-like members). `is_inner(node)` tells an inner node from a leaf; `leaf(node)` answers a
// leaf's value, or nothing to give up; `join(node, left, right)` joins an inner node's folded
// children. Answers nothing when `leaf` gave up or an inner node lacks a child.
template <class Out, class Node, class IsInner, class Leaf, class Join>
std::optional<Out> fold_tree(const Node& root, IsInner&& is_inner, Leaf&& leaf, Join&& join) {
  struct Frame {
    const Node* node;
    bool expanded;
  };
  std::vector<Frame> todo{{&root, false}};
  std::vector<Out> done;
  while (!todo.empty()) {
    const Frame f = todo.back();
    todo.pop_back();
    const Node& n = *f.node;
    if (!is_inner(n)) {
      std::optional<Out> value = leaf(n);
      if (!value) return std::nullopt;
      done.push_back(std::move(*value));
    } else if (!n.left || !n.right) {
      return std::nullopt;
    } else if (!f.expanded) {
      todo.push_back({&n, true});
      todo.push_back({&*n.right, false});
      todo.push_back({&*n.left, false});
    } else {
      Out right = std::move(done.back());
      done.pop_back();
      Out left = std::move(done.back());
      done.pop_back();
      done.push_back(join(n, std::move(left), std::move(right)));
    }
  }
  return std::move(done.back());
}

}  // namespace oskel
