/*
 * Turns a filter expression into a tree of `And`, `Or` and leaf nodes, and reduces such trees.
 * Normalizing starts in an `And` context and swaps context at each nested two-operand call of the
 * other operator; whatever cannot be split becomes a leaf holding a column expression as its
 * fallback. Simplifying is a separate pass over a finished tree, which normalizing does not run
 * itself. Id ranges are handled on expressions instead: the bounds become ordinary comparisons
 * joined to the condition.
 */
#include "oskel/columns/restrict/restriction_tree.h"

#include <utility>

namespace oskel::columns {

using expr::Expression;
using expr::Operator;
using Tag = RestrictionNode::Tag;

// Compares only the fields that the restriction's tag gives a meaning to, so two `Existence`
// leaves on one column are equal whatever their other fields hold.
bool leaf_restrictions_equal(const LeafRestriction& a, const LeafRestriction& b) {
  if (a.exact != b.exact || !(a.column == b.column)) return false;
  const Restriction& x = a.restriction;
  const Restriction& y = b.restriction;
  if (x.tag != y.tag) return false;
  switch (x.tag) {
    case Restriction::Tag::Existence:
    case Restriction::Tag::Presence: return true;
    case Restriction::Tag::Produces:
    case Restriction::Tag::Type: return x.types == y.types;
    case Restriction::Tag::Substring:
      return x.text == y.text && x.case_sensitivity == y.case_sensitivity;
    case Restriction::Tag::Range:
    case Restriction::Tag::Comparison:
      return x.op == y.op && x.case_sensitivity == y.case_sensitivity &&
             value::Value::eq(x.value, y.value);
  }
  return false;
}

std::string IdBound::debug_text() const {
  switch (kind) {
    case Kind::Included: return "Included(" + format_u128(id) + ")";
    case Kind::Excluded: return "Excluded(" + format_u128(id) + ")";
    case Kind::Unbounded: break;
  }
  return "Unbounded";
}

namespace {

// The 128-bit id is passed as decimal text, so it does not go through a narrower number type on
// its way into the constant.
Expression id_comparison(Operator op, u128 n) {
  return Expression::call(
      expr::CallTarget::symbolic(op),
      expr::Arguments<Expression>::of(Expression::variable(expr::Variable::id()),
                                      Expression::constant(expr::Constant::num(format_u128(n)))));
}

// Splits nested calls of `context` only and keeps the operands in order: under `And`, `a and (b
// and c)` gives a, b, c, while `a and (b or c)` gives a and the whole `b or c`.
void flatten(Expression e, Operator context, std::vector<Expression>& out) {
  if (e.is_operator_call(context)) {
    std::vector<Expression> args = std::move(e.as<Expression::Call>().args).into_vector();
    for (Expression& a : args) flatten(std::move(a), context, out);
    return;
  }
  out.push_back(std::move(e));
}

Result<RestrictionNode> normalize_in(Expression expression, Operator context) {
  std::vector<Expression> elements;
  flatten(std::move(expression), context, elements);
  std::vector<RestrictionNode> nodes;
  nodes.reserve(elements.size());
  const Operator other = context == Operator::And ? Operator::Or : Operator::And;
  for (Expression& e : elements) {
    const auto* call = e.get_if<Expression::Call>();
    // Only a two-operand call of the other operator opens a subtree; with any other operand count
    // the whole call becomes one leaf.
    if (call && call->target.is_symbolic(other) && call->args.size() == 2) {
      nodes.push_back(OSKEL_TRY(normalize_in(std::move(e), other)));
      continue;
    }
    RestrictionLeaf leaf;
    leaf.fallback = OSKEL_TRY(to_column_expression(std::move(e)));
    nodes.push_back(RestrictionNode::leaf(std::move(leaf)));
  }
  if (nodes.empty()) return RestrictionNode::truth();
  // A single element stands for itself, so no node with one child is built here.
  if (nodes.size() == 1) return std::move(nodes[0]);
  return context == Operator::And ? RestrictionNode::all_of(std::move(nodes))
                                  : RestrictionNode::any_of(std::move(nodes));
}

RestrictionNode simplify_root(RestrictionNode node);

// Flattens the children of an `And` (`is_and`) or an `Or` into `out`; answers false when the
// node is decided: `False` for an `And`, `True` for an `Or`.
bool flatten_children(std::vector<RestrictionNode> children, bool is_and,
                      std::vector<RestrictionNode>& out) {
  const Tag decides = is_and ? Tag::False : Tag::True;
  const Tag neutral = is_and ? Tag::True : Tag::False;
  const Tag same = is_and ? Tag::And : Tag::Or;
  for (RestrictionNode& child : children) {
    const Tag t = child.tag();
    // One deciding child settles the node, so the rest are not looked at. `out` may then be partly
    // filled, and the caller must drop it.
    if (t == decides) return false;
    if (t == neutral) continue;
    if (t == Tag::Leaf) {
      out.push_back(std::move(child));
    } else if (t == same) {
      // A decided child of the same kind decides this node too: a `False` deep inside nested `And`
      // nodes makes the outermost one `False`.
      if (!flatten_children(std::move(child.children()), is_and, out)) return false;
    } else {
      out.push_back(simplify_root(std::move(child)));
    }
  }
  return true;
}

RestrictionNode simplify_root(RestrictionNode node) {
  const Tag t = node.tag();
  if (t != Tag::And && t != Tag::Or) return node;
  const bool is_and = t == Tag::And;
  std::vector<RestrictionNode> kept;
  if (!flatten_children(std::move(node.children()), is_and, kept))
    return is_and ? RestrictionNode::falsity() : RestrictionNode::truth();
  // With only neutral children left, an `And` is true and an `Or` is false.
  if (kept.empty()) return is_and ? RestrictionNode::truth() : RestrictionNode::falsity();
  if (kept.size() == 1) return std::move(kept[0]);
  return is_and ? RestrictionNode::all_of(std::move(kept))
                : RestrictionNode::any_of(std::move(kept));
}

}  // namespace

std::optional<Expression> condition_with_id_range(std::optional<Expression> condition,
                                                  IdBound start, IdBound end) {
  // An unbounded side adds no term. A condition c with start Included(5) and end Excluded(9) gives
  // c, id >= 5 and id < 9, in that order.
  std::vector<Expression> list;
  if (condition) list.push_back(std::move(*condition));
  if (start.kind == IdBound::Kind::Included)
    list.push_back(id_comparison(Operator::GreaterOrEqual, start.id));
  else if (start.kind == IdBound::Kind::Excluded)
    list.push_back(id_comparison(Operator::GreaterThan, start.id));
  if (end.kind == IdBound::Kind::Included)
    list.push_back(id_comparison(Operator::LessOrEqual, end.id));
  else if (end.kind == IdBound::Kind::Excluded)
    list.push_back(id_comparison(Operator::LessThan, end.id));
  return conjoin_conditions(std::move(list));
}

Result<RestrictionNode> normalize_restriction(Expression expression) {
  return normalize_in(std::move(expression), Operator::And);
}

RestrictionNode simplify_restriction(RestrictionNode node) {
  return simplify_root(std::move(node));
}

}  // namespace oskel::columns
