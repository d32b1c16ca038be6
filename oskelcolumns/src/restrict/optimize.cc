/*
 * Finds, for the leaves of a restriction tree, cheaper column tests that rows must pass before the
 * leaf's own expression is evaluated. optimize_restriction sends the tree through a fixed list of
 * passes, and a pass looks for one shape of expression in a leaf's fallback. Two passes fold
 * constants into True or False, one sets an Or beside a leaf that compares a coalesce, and the
 * others append candidates through attach and leave the fallback as it was. The order of the
 * passes matters, because split_coalesce runs the whole list again on the parts it builds.
 */
#include "oskel/columns/restrict/optimize.h"

#include <optional>
#include <string>
#include <utility>

#include "oskel/std/decimal_text.h"
#include "oskel/value/expr/compiled_expression.h"

namespace oskel::columns {

using expr::CallTarget;
using expr::Constant;
using expr::Expression;
using expr::Operator;
using expr::Variable;
using value::Value;
using Tag = RestrictionNode::Tag;
using RTag = Restriction::Tag;

namespace {

// The bits of type_bit and type_name_bits taken together: 1 + 2 + 4 + 8 + 16 + 32 = 63. An XOR
// with this value therefore turns a set of types into its complement.
constexpr std::uint8_t kAllTypes = 0x3F;
constexpr std::uint8_t kStringType = 8;

// --- shapes ---------------------------------------------------------------------------------

bool is_column(const Expression& e) {
  const Variable* v = e.get_if<Variable>();
  return v && v->is_column();
}
// A column number is an index into the leaf's own fallback.input, so the same number means
// different columns in different leaves.
bool is_column(const Expression& e, std::uint64_t n) {
  const Variable* v = e.get_if<Variable>();
  return v && v->is_column() && v->number() == n;
}
const Constant* constant_of(const Expression& e) {
  return e.kind() == expr::NodeKind::Constant ? &e.as<Constant>() : nullptr;
}
const Constant* string_constant_of(const Expression& e) {
  const Constant* c = constant_of(e);
  return c && c->is_str() ? c : nullptr;
}
// Accepts symbolic operators and named functions alike; callers check the form of the target
// before they ask for its operator or name.
const Expression::Call* binary_call(const Expression& e) {
  const auto* call = e.get_if<Expression::Call>();
  return call && call->args.size() == 2 ? call : nullptr;
}
const Expression::Call* named_call(const Expression& e, std::string_view name, std::size_t arity) {
  const auto* call = e.get_if<Expression::Call>();
  if (!call || call->target.form() != CallTarget::Form::ByName) return nullptr;
  if (call->target.name() != name || call->args.size() != arity) return nullptr;
  return call;
}
// Depends on the comparison operators being declared next to each other, from Equal to
// GreaterOrEqual. An unrelated operator placed between them would pass as a comparison.
bool is_comparison(Operator op) { return op >= Operator::Equal && op <= Operator::GreaterOrEqual; }
// Gives the operator that holds once the two sides change places, so that `5 < x` can be read as
// `x > 5`. Equal and NotEqual are symmetric and come back as they are, as does an operator that is
// no comparison; callers reject the latter with is_comparison.
Operator mirror(Operator op) {
  switch (op) {
    case Operator::LessThan: return Operator::GreaterThan;
    case Operator::GreaterThan: return Operator::LessThan;
    case Operator::LessOrEqual: return Operator::GreaterOrEqual;
    case Operator::GreaterOrEqual: return Operator::LessOrEqual;
    default: return op;
  }
}
// These bits must agree with type_name_bits, since both end up in the same type sets: the constant
// null and the name "null" both give 1.
std::uint8_t type_bit(const Constant& c) {
  switch (c.form()) {
    case Constant::Form::Null: return 1;
    case Constant::Form::Bool: return 2;
    case Constant::Form::Num: return 4;
    case Constant::Form::Str: return 8;
    case Constant::Form::Array: return 16;
    case Constant::Form::Object: return 32;
  }
  return 0;
}
Value owned_value(const Constant& c) { return c.to_value().into_owned_tree(); }

// --- candidates -----------------------------------------------------------------------------

struct Candidate {
  Restriction restriction;
  bool exact = false;
};
using Candidates = std::vector<Candidate>;

Candidate types_of(RTag tag, std::uint8_t bits, bool exact) {
  JsonValueTypes t{bits};
  return {tag == RTag::Type ? Restriction::type(t) : Restriction::produces(t), exact};
}

// Appends and never replaces, so a leaf keeps what earlier passes found. The order of the
// candidates is kept too, and the constant-time pass later tries them in that order.
void attach(RestrictionLeaf& leaf, const ColumnPathBuf& column, Candidates candidates) {
  for (Candidate& c : candidates)
    leaf.restrictions.push_back({column, std::move(c.restriction), c.exact});
}

// --- scopes ---------------------------------------------------------------------------------

template <class F>
void each_leaf(RestrictionNode& node, F& f) {
  // Goes down through And and Or to any depth, unlike root_and_children. This is possible for
  // passes that only add candidates, because they leave the form of the tree alone.
  switch (node.tag()) {
    case Tag::Leaf: f(node.leaf()); break;
    case Tag::And:
    case Tag::Or:
      for (RestrictionNode& child : node.children()) each_leaf(child, f);
      break;
    default: break;
  }
}

template <class F>
RestrictionNode every_leaf(RestrictionNode tree, F f) {
  each_leaf(tree, f);
  return tree;
}

// `f` answers the node that replaces a leaf, or none to keep it.
template <class F>
RestrictionNode root_and_children(RestrictionNode tree, F f) {
  // Only the root, or the direct children of a root And or Or, are offered to `f`; a leaf further
  // down keeps its form.
  auto visit = [&](RestrictionNode& node) {
    if (!node.is(Tag::Leaf)) return;
    // The answer may have been built by moving the leaf out of this very node, so the node is
    // overwritten only after `f` has returned. For the same reason `f` must not touch the leaf
    // when it answers none.
    if (std::optional<RestrictionNode> out = f(node.leaf())) node = std::move(*out);
  };
  if (tree.is(Tag::Leaf)) {
    visit(tree);
  } else if (tree.is(Tag::And) || tree.is(Tag::Or)) {
    for (RestrictionNode& child : tree.children()) visit(child);
  }
  return tree;
}

// --- pass 3 ---------------------------------------------------------------------------------

void constant_comparison(RestrictionLeaf& leaf) {
  if (leaf.fallback.input.size() != 1) return;
  const Expression::Call* call = binary_call(leaf.fallback.expr);
  if (!call) return;
  const Expression& a = call->args[0];
  const Expression& b = call->args[1];
  Operator op;
  const Expression* k;
  if (call->target.form() == CallTarget::Form::Symbolic) {
    if (is_column(a)) {
      op = call->target.op();
      k = &b;
    } else if (is_column(b)) {
      op = mirror(call->target.op());
      k = &a;
    } else {
      return;
    }
  } else if (call->target.form() == CallTarget::Form::ByName &&
             (call->target.name() == "eq_ci" || call->target.name() == "ne_ci")) {
    // Letter case plays no part for a constant that is not a string, so eq_ci(x, 5) is treated as
    // `x = 5`. String constants are left to case_insensitive_comparison, which would otherwise add
    // a second set of candidates.
    op = call->target.name() == "eq_ci" ? Operator::Equal : Operator::NotEqual;
    if (is_column(a) && !string_constant_of(b)) {
      k = &b;
    } else if (is_column(b) && !string_constant_of(a) && !is_column(a)) {
      k = &a;
    } else {
      return;
    }
  } else {
    return;
  }
  // Both tests are needed here: the other side may be a column or a nested call, and a symbolic
  // operator may be something other than a comparison.
  const Constant* c = constant_of(*k);
  if (!is_comparison(op) || !c) return;
  Candidates out;
  // The weaker tests come before the exact comparison, since the constant-time pass stops at the
  // first exact restriction it can apply.
  out.push_back({Restriction::existence(), false});
  out.push_back({Restriction::presence(), false});
  out.push_back({Restriction::range(op, owned_value(*c)), false});
  // 0x3E is 63 - 1, every type but null. Being of one of these types is the same as `x != null`,
  // which makes the type test exact.
  if (op == Operator::NotEqual && c->is_null()) {
    out.push_back(types_of(RTag::Produces, 0x3E, false));
    out.push_back(types_of(RTag::Type, 0x3E, true));
  }
  if (op == Operator::Equal) {
    const std::uint8_t t = type_bit(*c);
    out.push_back(types_of(RTag::Produces, t, false));
    // Null is the only value of its type, so the type test settles `x = null`. For `x = 5` it
    // would also let 6 through and stays inexact.
    out.push_back(types_of(RTag::Type, t, c->is_null()));
    // A value equal to "abc" must contain "abc", so a substring test can discard rows ahead of the
    // comparison.
    if (c->is_str()) out.push_back({Restriction::substring(c->as_str()), false});
  }
  out.push_back({Restriction::comparison(op, owned_value(*c)), true});
  attach(leaf, leaf.fallback.input[0], std::move(out));
}

// --- pass 4 ---------------------------------------------------------------------------------

// An unsigned decimal integer below 2^128: an optional "+" and at least one digit.
std::optional<u128> id_constant(const Constant* c) {
  // Works on the number's text to keep all 128 bits. A null pointer, a constant of another type,
  // or text such as "1.5" gives none, and the caller then adds no candidates.
  if (!c || !c->is_num()) return std::nullopt;
  const auto n = parse_u128(c->num_text(), LeadingPlus::kAccepted);
  if (!n) return std::nullopt;
  return *n;
}

// Turns a comparison of make_id(timestamp, sequence) with a constant into a test on the timestamp
// column alone. The upper 64 bits of the constant are compared with the timestamp; the lower 64
// bits belong to the sequence and decide whether that test is exact.
void id_comparison(RestrictionLeaf& leaf) {
  const std::vector<ColumnPathBuf>& input = leaf.fallback.input;
  if (input.size() != 2) return;
  const ColumnPathBuf timestamp = ColumnPathBuf::system(std::string(kTimestampColumn));
  const ColumnPathBuf sequence = ColumnPathBuf::system(std::string(kSequenceColumn));
  std::optional<std::uint64_t> t, s;
  // The two columns may stand in either order in the input, so their numbers are looked up by path
  // and then used to check the arguments of make_id.
  for (std::uint64_t i = 0; i < 2; ++i) {
    if (input[i] == timestamp) t = i;
    if (input[i] == sequence) s = i;
  }
  if (!t || !s) return;
  const Expression::Call* call = binary_call(leaf.fallback.expr);
  if (!call || call->target.form() != CallTarget::Form::Symbolic) return;
  // The argument order counts: make_id(sequence, timestamp) is not matched, because the upper half
  // would then not be the timestamp.
  auto is_make_id = [&](const Expression& e) {
    const Expression::Call* m = named_call(e, "make_id", 2);
    return m && is_column(m->args[0], *t) && is_column(m->args[1], *s);
  };
  Operator op = call->target.op();
  const Expression* k;
  if (is_make_id(call->args[0])) {
    k = &call->args[1];
  } else if (is_make_id(call->args[1])) {
    k = &call->args[0];
    op = mirror(op);
  } else {
    return;
  }
  // An id different from the constant can have any timestamp, so NotEqual says nothing about that
  // column.
  if (!is_comparison(op) || op == Operator::NotEqual) return;
  const std::optional<u128> n = id_constant(constant_of(*k));
  if (!n) return;
  // True when the constant is the first id of its timestamp, with a sequence of 0.
  const bool whole = u128_low(*n) == 0;
  Operator column_op = op;
  bool exact = false;
  // Take a constant with upper half 5. With lower half 3, `id < n` still admits timestamp 5 with
  // sequence 2, so the test widens to `timestamp <= 5` and is inexact. With lower half 0, `id < n`
  // is just `timestamp < 5`, and `id >= n` is just `timestamp >= 5`, both exact. `id > n` admits
  // timestamp 5 with a higher sequence, so it becomes `timestamp >= 5`, which also lets n itself
  // through and stays inexact.
  switch (op) {
    case Operator::LessThan:
      column_op = whole ? Operator::LessThan : Operator::LessOrEqual;
      exact = whole;
      break;
    case Operator::GreaterThan: column_op = Operator::GreaterOrEqual; break;
    case Operator::GreaterOrEqual: exact = whole; break;
    // Equal and LessOrEqual keep their operator but stay inexact, because rows of the boundary
    // timestamp still differ in their sequence.
    default: break;
  }
  const Value h = Value::decimal(value::Decimal::from_u64(u128_high(*n)));
  Candidates out;
  out.push_back({Restriction::range(column_op, h.clone()), false});
  out.push_back({Restriction::comparison(column_op, h.clone()), exact});
  attach(leaf, timestamp, std::move(out));
}

// --- passes 5 to 8 and 10 -------------------------------------------------------------------

void defined_check(RestrictionLeaf& leaf) {
  if (leaf.fallback.input.size() != 1) return;
  const Expression::Call* call = named_call(leaf.fallback.expr, "isdefined", 1);
  if (!call || !is_column(call->args[0])) return;
  Candidates out;
  out.push_back({Restriction::existence(), false});
  // Presence is the very question isdefined asks, so here it is exact, while the other passes use
  // it only as a first filter.
  out.push_back({Restriction::presence(), true});
  attach(leaf, leaf.fallback.input[0], std::move(out));
}

// None means that the target is no substring function, which column_comparison uses as a plain yes
// or no. The other callers need the case sensitivity.
std::optional<CaseSensitivity> substring_function(const CallTarget& target) {
  if (target.form() != CallTarget::Form::ByName) return std::nullopt;
  const std::string& n = target.name();
  if (n == "contains" || n == "startswith" || n == "endswith") return CaseSensitivity::Sensitive;
  if (n == "contains_ci" || n == "startswith_ci" || n == "endswith_ci")
    return CaseSensitivity::Insensitive;
  return std::nullopt;
}

// Needs the column first and the text second, as these functions are not symmetric. No candidate
// is exact: startswith(x, "ab") requires "ab" somewhere in the value, but "xab" has it too, so the
// fallback must still look at the rows that are left.
void substring_match(RestrictionLeaf& leaf) {
  if (leaf.fallback.input.size() != 1) return;
  const Expression::Call* call = binary_call(leaf.fallback.expr);
  if (!call) return;
  const std::optional<CaseSensitivity> sensitivity = substring_function(call->target);
  const Constant* text = string_constant_of(call->args[1]);
  if (!sensitivity || !is_column(call->args[0]) || !text) return;
  Candidates out;
  out.push_back({Restriction::existence(), false});
  out.push_back({Restriction::presence(), false});
  out.push_back(types_of(RTag::Produces, kStringType, false));
  out.push_back(types_of(RTag::Type, kStringType, false));
  out.push_back({Restriction::substring(text->as_str(), *sensitivity), false});
  attach(leaf, leaf.fallback.input[0], std::move(out));
}

// The counterpart of constant_comparison for eq_ci and ne_ci with a string constant. The two take
// disjoint cases, so a leaf gets candidates from one of them at most.
void case_insensitive_comparison(RestrictionLeaf& leaf) {
  if (leaf.fallback.input.size() != 1) return;
  const Expression::Call* call = binary_call(leaf.fallback.expr);
  if (!call || call->target.form() != CallTarget::Form::ByName) return;
  const std::string& name = call->target.name();
  if (name != "eq_ci" && name != "ne_ci") return;
  const Constant* text = nullptr;
  if (is_column(call->args[0]))
    text = string_constant_of(call->args[1]);
  else if (is_column(call->args[1]))
    text = string_constant_of(call->args[0]);
  if (!text) return;
  const Value s = Value::string(text->as_str());
  constexpr CaseSensitivity ci = CaseSensitivity::Insensitive;
  Candidates out;
  out.push_back({Restriction::existence(), false});
  out.push_back({Restriction::presence(), false});
  if (name == "eq_ci") {
    out.push_back(types_of(RTag::Produces, kStringType, false));
    out.push_back(types_of(RTag::Type, kStringType, false));
    out.push_back({Restriction::substring(text->as_str(), ci), false});
    out.push_back({Restriction::range(Operator::Equal, s.clone(), ci), false});
    out.push_back({Restriction::comparison(Operator::Equal, s.clone(), ci), true});
  } else {
    // ne_ci gets no type candidates, unlike eq_ci, so a column is not dropped for holding numbers
    // or booleans.
    out.push_back({Restriction::range(Operator::NotEqual, s.clone(), ci), false});
    out.push_back({Restriction::comparison(Operator::NotEqual, s.clone(), ci), true});
  }
  attach(leaf, leaf.fallback.input[0], std::move(out));
}

// Nothing can be said about the values when both sides are columns, so each column only gets the
// tests it must pass by itself. None is exact, and the fallback decides the leaf.
void column_comparison(RestrictionLeaf& leaf) {
  if (leaf.fallback.input.size() != 2) return;
  const Expression::Call* call = binary_call(leaf.fallback.expr);
  if (!call || !is_column(call->args[0]) || !is_column(call->args[1])) return;
  bool strings;
  if (call->target.form() == CallTarget::Form::Symbolic && is_comparison(call->target.op())) {
    strings = false;
  } else if (call->target.form() == CallTarget::Form::ByName &&
             (call->target.name() == "eq_ci" || call->target.name() == "ne_ci")) {
    strings = false;
  } else if (substring_function(call->target)) {
    // A substring function needs text on both sides, whereas `x = y` may hold for two numbers, so
    // only the former adds type tests.
    strings = true;
  } else {
    return;
  }
  for (std::size_t i = 0; i < 2; ++i) {
    Candidates out;
    out.push_back({Restriction::existence(), false});
    out.push_back({Restriction::presence(), false});
    if (strings) {
      out.push_back(types_of(RTag::Produces, kStringType, false));
      out.push_back(types_of(RTag::Type, kStringType, false));
    }
    attach(leaf, leaf.fallback.input[i], std::move(out));
  }
}

std::uint8_t type_name_bits(std::string_view text) {
  if (text == "null") return 1;
  if (text == "boolean") return 2;
  if (text == "number") return 4;
  if (text == "string") return 8;
  if (text == "array") return 16;
  if (text == "object") return 32;
  // An unknown name gives the empty set: typeof(x) = "foo" then allows no type, and typeof(x) !=
  // "foo" allows all of them, 0 ^ 63 = 63.
  return 0;
}

void type_comparison(RestrictionLeaf& leaf) {
  if (leaf.fallback.input.size() != 1) return;
  const Expression::Call* call = binary_call(leaf.fallback.expr);
  if (!call || call->target.form() != CallTarget::Form::Symbolic) return;
  const Operator op = call->target.op();
  if (op != Operator::Equal && op != Operator::NotEqual) return;
  const Constant* text;
  const Expression* other;
  // The text may be on either side because only Equal and NotEqual get this far, and both are
  // symmetric. With strings on both sides, `other` is no typeof call and the leaf is left alone.
  if (string_constant_of(call->args[0])) {
    text = string_constant_of(call->args[0]);
    other = &call->args[1];
  } else {
    text = string_constant_of(call->args[1]);
    other = &call->args[0];
  }
  if (!text) return;
  const Expression::Call* typeof_call = named_call(*other, "typeof", 1);
  if (!typeof_call || !is_column(typeof_call->args[0])) return;
  std::uint8_t bits = type_name_bits(text->as_str());
  // For typeof(x) != "null" the bit 1 becomes 1 ^ 63 = 62, every type but null.
  if (op == Operator::NotEqual) bits ^= kAllTypes;
  Candidates out;
  out.push_back({Restriction::existence(), false});
  out.push_back({Restriction::presence(), false});
  out.push_back(types_of(RTag::Produces, bits, false));
  out.push_back(types_of(RTag::Type, bits, true));
  attach(leaf, leaf.fallback.input[0], std::move(out));
}

// --- passes 1, 2 and 9 ----------------------------------------------------------------------

std::optional<RestrictionNode> fold_constant_call(RestrictionLeaf& leaf) {
  const Expression::Call* call = binary_call(leaf.fallback.expr);
  if (!call || !constant_of(call->args[0]) || !constant_of(call->args[1])) return std::nullopt;
  // The call is built anew beside the leaf, which stays intact for the case that compiling fails.
  Expression folded =
      Expression::call(call->target, expr::Arguments<Expression>::of(call->args[0], call->args[1]));
  // A call that does not compile as a free expression (an aggregate or a set function over
  // constants, a name only a host knows) stays a leaf: the query's own evaluation decides it.
  Result<expr::CompiledExpression> compiled = expr::link_and_compile_expression(std::move(folded));
  if (!compiled) return std::nullopt;
  const Value v = compiled->evaluate_without_row(std::nullopt);
  // Only a result of true keeps rows. A missing value, null or a number gives falsity, so `1 + 2`
  // folds to False.
  const bool truth = v.is_present() && Value::eq(v, Value::boolean(true));
  return truth ? RestrictionNode::truth() : RestrictionNode::falsity();
}

std::optional<RestrictionNode> fold_boolean(RestrictionLeaf& leaf) {
  const Constant* c = constant_of(leaf.fallback.expr);
  if (!c || !c->is_bool()) return std::nullopt;
  return c->as_bool() ? RestrictionNode::truth() : RestrictionNode::falsity();
}

// Turns `coalesce(x, y) = 5` into `(coalesce(x, y) = 5) and (x = 5 or y = 5)`. The Or can be
// tested on single columns, but it is wider than the original: with x = 1 and y = 5 it holds
// although the coalesce is 1. The original leaf therefore has to stay in the And.
std::optional<RestrictionNode> split_coalesce(RestrictionLeaf& leaf) {
  if (leaf.fallback.input.size() != 2) return std::nullopt;
  const Expression::Call* call = binary_call(leaf.fallback.expr);
  if (!call) return std::nullopt;
  // The constant keeps its side in the parts, so `5 < coalesce(x, y)` gives `5 < x` and not `x <
  // 5`.
  const bool constant_left = constant_of(call->args[0]) != nullptr;
  const Expression& k = constant_left ? call->args[0] : call->args[1];
  const Expression& co = constant_left ? call->args[1] : call->args[0];
  if (!constant_of(k)) return std::nullopt;
  const Expression::Call* coalesce = named_call(co, "coalesce", 2);
  if (!coalesce || !is_column(coalesce->args[0]) || !is_column(coalesce->args[1]))
    return std::nullopt;
  if (coalesce->args[0] == coalesce->args[1]) return std::nullopt;
  std::vector<RestrictionNode> parts;
  for (const ColumnPathBuf& column : leaf.fallback.input) {
    // Each part has a single input column, so its variable is column 0 whatever number it had in
    // the original leaf.
    Expression c0 = Expression::variable(Variable::column(0));
    RestrictionLeaf one;
    one.fallback.input.push_back(column);
    one.fallback.expr = Expression::call(
        call->target, constant_left ? expr::Arguments<Expression>::of(k, std::move(c0))
                                    : expr::Arguments<Expression>::of(std::move(c0), k));
    // The recursion ends after one level, because a part has one input column and this function
    // requires two. A part without candidates makes the split pointless: the Or would need that
    // part's fallback evaluated on top of the original leaf.
    Result<RestrictionNode> optimized = optimize_restriction(RestrictionNode::leaf(std::move(one)));
    if (!optimized || !optimized->is(Tag::Leaf) || optimized->leaf().restrictions.empty())
      return std::nullopt;
    parts.push_back(std::move(*optimized));
  }
  std::vector<RestrictionNode> both;
  // The leaf is moved only here, after the last return that answers none.
  both.push_back(RestrictionNode::leaf(std::move(leaf)));
  both.push_back(RestrictionNode::any_of(std::move(parts)));
  return RestrictionNode::all_of(std::move(both));
}

}  // namespace

RestrictionNode find_constant_binary_expressions_ci(RestrictionNode tree) {
  return root_and_children(std::move(tree), fold_constant_call);
}
RestrictionNode fold_constant_leaves(RestrictionNode tree) {
  return root_and_children(std::move(tree), fold_boolean);
}
RestrictionNode find_constant_comparisons(RestrictionNode tree) {
  return every_leaf(std::move(tree), constant_comparison);
}
RestrictionNode find_id_comparisons(RestrictionNode tree) {
  return every_leaf(std::move(tree), id_comparison);
}
RestrictionNode find_defined_checks(RestrictionNode tree) {
  return every_leaf(std::move(tree), defined_check);
}
RestrictionNode find_substring_matches(RestrictionNode tree) {
  return every_leaf(std::move(tree), substring_match);
}
RestrictionNode find_case_insensitive_comparisons(RestrictionNode tree) {
  return every_leaf(std::move(tree), case_insensitive_comparison);
}
RestrictionNode find_column_comparisons(RestrictionNode tree) {
  return every_leaf(std::move(tree), column_comparison);
}
RestrictionNode split_coalesce_comparisons(RestrictionNode tree) {
  return root_and_children(std::move(tree), split_coalesce);
}
RestrictionNode find_type_comparisons(RestrictionNode tree) {
  return every_leaf(std::move(tree), type_comparison);
}

Result<RestrictionNode> optimize_restriction(RestrictionNode tree) {
  using Pass = RestrictionNode (*)(RestrictionNode);
  // The section headings above number the passes by their place in this list.
  // split_coalesce_comparisons must come after the passes that add candidates for constants,
  // because its parts arrive with their candidates and every_leaf would reach them and add the
  // same ones again. find_type_comparisons can follow it, as the parts contain no typeof call.
  static constexpr Pass kPasses[] = {
      find_constant_binary_expressions_ci,
      fold_constant_leaves,
      find_constant_comparisons,
      find_id_comparisons,
      find_defined_checks,
      find_substring_matches,
      find_case_insensitive_comparisons,
      find_column_comparisons,
      split_coalesce_comparisons,
      find_type_comparisons,
  };
  for (Pass pass : kPasses) tree = pass(std::move(tree));
  // Comes last because folding leaves True and False below And and Or, and a split can put an And
  // inside an And.
  return simplify_restriction(std::move(tree));
}

}  // namespace oskel::columns
