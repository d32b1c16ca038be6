#pragma once

// The restriction tree of one condition over one column span: `And` and `Or` levels over leaves.
// A leaf keeps its condition as an expression over the span's columns (its fallback, which
// decides it row by row) and the column restrictions the optimizer found for it: tests of one
// column, each either deciding the leaf on its own (`exact`) or only necessary for it.
//
// `condition_with_id_range` adds the query's id range to the condition as comparisons of id()
// with numbers; `normalize_restriction` turns the condition into the tree (nested `and`s and
// `or`s flattened into one level each; everything else is one leaf); `simplify_restriction`
// removes the `True` and `False` nodes the optimizer folded, where they decide their parent.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "oskel/columns/eval/column_expression_conversion.h"
#include "oskel/columns/read/logical/logical_column.h"
#include "oskel/columns/read/restrict/column_restriction.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"
#include "oskel/value/expr/tree.h"

namespace oskel::columns {

using Restriction = ColumnRestriction;
using ValueTypes = JsonValueTypes;

// A restriction attached to a leaf: the column it tests and whether it decides the leaf.
struct LeafRestriction {
  ColumnPathBuf column;
  Restriction restriction;
  bool exact = false;

  LeafRestriction clone() const { return {column, restriction.clone(), exact}; }
};

// Equality of the column, the variant and its payload (values by `Value::eq`) and `exact`.
bool leaf_restrictions_equal(const LeafRestriction& a, const LeafRestriction& b);

struct RestrictionLeaf {
  std::vector<LeafRestriction> restrictions;
  EvalRestriction fallback;
};

class RestrictionNode {
 public:
  enum class Tag : std::uint8_t { True = 0, False = 1, Leaf = 2, And = 3, Or = 4 };

  static RestrictionNode truth() { return RestrictionNode(Tag::True); }
  static RestrictionNode falsity() { return RestrictionNode(Tag::False); }
  static RestrictionNode leaf(RestrictionLeaf leaf) {
    RestrictionNode n(Tag::Leaf);
    n.leaf_ = std::move(leaf);
    return n;
  }
  static RestrictionNode all_of(std::vector<RestrictionNode> children) {
    return with_children(Tag::And, std::move(children));
  }
  static RestrictionNode any_of(std::vector<RestrictionNode> children) {
    return with_children(Tag::Or, std::move(children));
  }

  Tag tag() const { return tag_; }
  bool is(Tag t) const { return tag_ == t; }
  RestrictionLeaf& leaf() { return leaf_; }
  const RestrictionLeaf& leaf() const { return leaf_; }
  std::vector<RestrictionNode>& children() { return children_; }
  const std::vector<RestrictionNode>& children() const { return children_; }

 private:
  explicit RestrictionNode(Tag tag) : tag_(tag) {}
  static RestrictionNode with_children(Tag tag, std::vector<RestrictionNode> children) {
    RestrictionNode n(tag);
    n.children_ = std::move(children);
    return n;
  }

  Tag tag_;
  RestrictionLeaf leaf_;
  std::vector<RestrictionNode> children_;
};

// A bound of an id range.
struct IdBound {
  enum class Kind : std::uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  u128 id = 0;

  static IdBound included(u128 n) { return {Kind::Included, n}; }
  static IdBound excluded(u128 n) { return {Kind::Excluded, n}; }
  static IdBound unbounded() { return {}; }
  // "Unbounded", "Included(12)", "Excluded(7)".
  std::string debug_text() const;
  friend bool operator==(const IdBound&, const IdBound&) = default;
};

std::optional<expr::Expression> condition_with_id_range(std::optional<expr::Expression> condition,
                                                        IdBound start, IdBound end);

Result<RestrictionNode> normalize_restriction(expr::Expression expression);

RestrictionNode simplify_restriction(RestrictionNode node);

}  // namespace oskel::columns
