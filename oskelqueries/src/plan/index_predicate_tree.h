#pragma once

// Builds an index predicate from another binary tree of index terms, node for node.

#include <optional>
#include <utility>
#include <vector>

#include "oskel/queries/plan/plan_directives.h"

namespace oskel::queries {

// The walk is a post-order one over an explicit stack, without recursion: such trees may nest as
// deep as they are long (an `and` of many equalities, a text chaining many operators).
// `leaf(node)` gives the predicate of a leaf and nothing for an inner node; `join_kind(node)`
// tells how an inner node joins the predicates of its `left` and `right`.
template <class Node, class Leaf, class JoinKind>
IndexPredicate build_index_predicate(const Node& root, Leaf&& leaf, JoinKind&& join_kind) {
  struct Frame {
    const Node* node;
    bool expanded;
  };
  std::vector<Frame> todo{{&root, false}};
  std::vector<IndexPredicate> done;
  while (!todo.empty()) {
    const Frame f = todo.back();
    todo.pop_back();
    if (std::optional<IndexPredicate> l = leaf(*f.node)) {
      done.push_back(std::move(*l));
    } else if (!f.expanded) {
      todo.push_back({f.node, true});
      todo.push_back({f.node->right.get(), false});
      todo.push_back({f.node->left.get(), false});
    } else {
      IndexPredicate right = std::move(done.back());
      done.pop_back();
      IndexPredicate left = std::move(done.back());
      done.pop_back();
      done.push_back(IndexPredicate::join(join_kind(*f.node), std::move(left), std::move(right)));
    }
  }
  return std::move(done.back());
}

}  // namespace oskel::queries
