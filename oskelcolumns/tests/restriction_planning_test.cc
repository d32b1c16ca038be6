// From a condition to a restriction tree: the conversion to column expressions, the id range,
// normalisation, simplification and the optimizer's passes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/columns/eval/compiled_column_expression.h"
#include "oskel/columns/kiv_conventions.h"
#include "oskel/columns/restrict/optimize.h"
#include "oskel/columns/restrict/restriction_tree.h"
#include "support/columnar_expressions.h"

namespace oskel::columns {
namespace {

using testing::expression;
using testing::source_of;
using Tag = RestrictionNode::Tag;

// Takes condition texts through conversion, normalisation and optimisation and compares what comes
// out of each stage with expected text. `normalize_restriction` gives an And/Or tree whose leaves
// hold a fallback column expression, and `optimize_restriction` then attaches restrictions to
// those leaves. The printers `paths`, `shape` and `restrictions_of` turn the results into strings,
// so the expectations fix the order of columns, children and restrictions as well as their
// content. A leaf numbers its own columns from 0, so `col(0)` in two leaves may mean two different
// columns. The tests share no state and can run in any order.
std::string paths(const std::vector<ColumnPathBuf>& input) {
  std::string out;
  for (const ColumnPathBuf& p : input) {
    if (!out.empty()) out += " ";
    // The prefix tells a system column from a user field of the same name, and makes a path
    // without segments visible as "usr:" where no input at all prints "". Without the parentheses,
    // `+` would bind to the second branch and system paths would lose their names.
    out += (p.kind == ColumnPathBuf::Kind::System ? "sys:" : "usr:") + p.display();
  }
  return out;
}

TEST(ColumnExpressionConversion, ReadsBecomeNumberedColumns) {
  struct Case {
    const char* text;
    const char* input;
    const char* expr;
  };
  // Columns are numbered by first use, so `b + a` reads b as col(0), and a repeated path shares
  // one number. `id()` needs both system columns, but `timestamp(id())` reads just one of them.
  // That shortcut is case-sensitive: `Timestamp` stays a call on the rebuilt id. A field of a
  // call's result, as in `lower(a).b`, is no column path, so only `a` is read.
  const Case cases[] = {
      {"this().a.b = 1", "usr:a.b", "col(0) = 1"},
      {"this().a.b + this().a.b", "usr:a.b", "col(0) + col(0)"},
      {"b + a", "usr:b usr:a", "col(0) + col(1)"},
      {"id() > 5", "sys:timestamp sys:sequence", "make_id(col(0), col(1)) > 5"},
      {"timestamp(id()) < 3", "sys:timestamp", "col(0) < 3"},
      {"sequence(id())", "sys:sequence", "col(0)"},
      {"Timestamp(id())", "sys:timestamp sys:sequence", "Timestamp(make_id(col(0), col(1)))"},
      {"this()", "usr:", "col(0)"},
      {"1 = 1", "", "1 = 1"},
      {"now()", "", "now()"},
      {"lower(a).b", "usr:a", "lower(col(0)).b"},
  };
  for (const Case& c : cases) {
    auto converted = to_column_expression(expression(c.text));
    // Stops the test on a failed conversion, because the next lines dereference the result.
    ASSERT_TRUE(converted) << c.text;
    EXPECT_EQ(paths(converted->input), c.input) << c.text;
    EXPECT_EQ(source_of(converted->expr), c.expr) << c.text;
  }
  // An indexer stops the chain: the whole record is read and indexed.
  auto indexed = to_column_expression(
      expr::Expression::indexer(expr::Expression::variable(expr::Variable::this_()),
                                expr::Expression::constant(expr::Constant::str("a"))));
  ASSERT_TRUE(indexed);
  EXPECT_EQ(paths(indexed->input), "usr:");
  EXPECT_EQ(source_of(indexed->expr), "col(0)['a']");
}

TEST(ColumnExpressionConversion, InboundColumnsAreRefused) {
  // After conversion `col(N)` is an index into `input`, so one already present in the source could
  // be confused with the numbers given out here. One such operand fails the whole conversion, even
  // beside a valid `a = 1`.
  auto converted = to_column_expression(expression("a = 1 and col(2) = 3"));
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error().message(), "inbound `col(N)` expressions are not allowed");
  // Projections refuse it as well, even when `col(0)` is the whole expression.
  auto compiled = compile_projection_expression(expression("col(0)"));
  ASSERT_FALSE(compiled);
}

TEST(ColumnExpressionConversion, ConditionsJoinFromTheLeft) {
  std::vector<expr::Expression> list;
  // An empty list gives no condition at all, not a constant true.
  EXPECT_FALSE(conjoin_conditions({}));
  list.push_back(expression("a"));
  list.push_back(expression("b"));
  list.push_back(expression("c"));
  auto joined = conjoin_conditions(std::move(list));
  ASSERT_TRUE(joined);
  EXPECT_EQ(source_of(*joined), "(a and b) and c");
}

TEST(RestrictionModel, IdRangesBecomeComparisons) {
  // With no condition and no bounds the result is empty, so a caller must allow for a missing
  // condition.
  EXPECT_FALSE(condition_with_id_range(std::nullopt, IdBound::unbounded(), IdBound::unbounded()));
  auto end_only =
      condition_with_id_range(std::nullopt, IdBound::unbounded(), IdBound::excluded(1000));
  ASSERT_TRUE(end_only);
  EXPECT_EQ(source_of(*end_only), "id() < 1000");
  // Only an unbounded side is left out. Bounds at 0 and 2^128 - 1 are still written, although they
  // exclude no 128-bit id, and they follow the caller's condition with the start before the end.
  auto both = condition_with_id_range(expression("a = 1"), IdBound::included(0),
                                      IdBound::included(kU128Max));
  ASSERT_TRUE(both);
  EXPECT_EQ(source_of(*both),
            "((a = 1) and (id() >= 0)) and (id() <= 340282366920938463463374607431768211455)");
  auto excluded = condition_with_id_range(std::nullopt, IdBound::excluded(7), IdBound::unbounded());
  EXPECT_EQ(source_of(*excluded), "id() > 7");
}

// The tree's shape: And(...), Or(...), leaves by their fallback expression.
std::string shape(const RestrictionNode& n) {
  switch (n.tag()) {
    case Tag::True: return "True";
    case Tag::False: return "False";
    // Prints the fallback alone: attached restrictions and the names of the columns do not show.
    // `a = 1` and `b = 1` both print as `col(0) = 1`.
    case Tag::Leaf: return source_of(n.leaf().fallback.expr);
    case Tag::And:
    case Tag::Or: {
      std::string out = n.is(Tag::And) ? "And(" : "Or(";
      for (std::size_t i = 0; i < n.children().size(); ++i) {
        if (i) out += ", ";
        out += shape(n.children()[i]);
      }
      return out + ")";
    }
  }
  return "?";
}

std::string normalized(std::string_view text) {
  // A function that returns a value cannot use ASSERT_TRUE, so a failure is recorded here and
  // "error" is returned, which then fails the caller's comparison too.
  auto tree = normalize_restriction(expression(text));
  EXPECT_TRUE(tree) << text;
  return tree ? shape(*tree) : "error";
}

TEST(RestrictionModel, NormalisationFlattensAndAlternates) {
  EXPECT_EQ(normalized("a = 1 and (b = 2 and c = 3)"), "And(col(0) = 1, col(0) = 2, col(0) = 3)");
  EXPECT_EQ(normalized("a = 1 or (b = 2 or c = 3)"), "Or(col(0) = 1, col(0) = 2, col(0) = 3)");
  // An Or below an And, and an And below that Or, stay as levels of their own; only a child of its
  // parent's own kind is merged into it.
  EXPECT_EQ(normalized("a = 1 and (b = 2 or (c = 3 and d = 4))"),
            "And(col(0) = 1, Or(col(0) = 2, And(col(0) = 3, col(0) = 4)))");
  // The tree has no tag for negation, so the whole `not` is a single leaf. That is why its two
  // columns are numbered col(0) and col(1) here, while separate leaves both start at col(0).
  EXPECT_EQ(normalized("not (a and b)"), "not (col(0) and col(1))");
  // An error in one leaf's conversion becomes the error of the whole normalisation.
  auto refused = normalize_restriction(expression("a = 1 and col(0) = 2"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "inbound `col(N)` expressions are not allowed");
}

// An undecided operand for the folding tests: it has a fallback but no restrictions, and
// simplification can turn it into neither True nor False.
RestrictionNode x_leaf() {
  RestrictionLeaf leaf;
  leaf.fallback = *to_column_expression(expression("x"));
  return RestrictionNode::leaf(std::move(leaf));
}

// Moves the arguments into the vector in their order. A braced initializer list would copy the
// nodes instead.
template <class... N>
std::vector<RestrictionNode> nodes(N... n) {
  std::vector<RestrictionNode> out;
  (out.push_back(std::move(n)), ...);
  return out;
}

TEST(RestrictionModel, SimplificationFoldsDecidedNodes) {
  auto T = [] { return RestrictionNode::truth(); };
  auto F = [] { return RestrictionNode::falsity(); };
  auto And = [](std::vector<RestrictionNode> c) { return RestrictionNode::all_of(std::move(c)); };
  auto Or = [](std::vector<RestrictionNode> c) { return RestrictionNode::any_of(std::move(c)); };
  EXPECT_EQ(shape(simplify_restriction(And(nodes(x_leaf(), F())))), "False");
  // The True is dropped, and the one child left takes the place of the And.
  EXPECT_EQ(shape(simplify_restriction(And(nodes(T(), x_leaf())))), "col(0)");
  // When every child of an And is dropped the result is True; an Or left with none is False.
  EXPECT_EQ(shape(simplify_restriction(And(nodes(T(), T())))), "True");
  EXPECT_EQ(shape(simplify_restriction(Or(nodes(x_leaf(), T())))), "True");
  EXPECT_EQ(shape(simplify_restriction(Or(nodes(F(), x_leaf())))), "col(0)");
  EXPECT_EQ(shape(simplify_restriction(Or(nodes(F(), F())))), "False");
  // The inner Or becomes False, but that does not decide the outer And within the same call. A
  // reader of the result must still expect a constant among the children.
  EXPECT_EQ(shape(simplify_restriction(And(nodes(x_leaf(), Or(nodes(F(), F())))))),
            "And(col(0), False)");
  // Dropping the False leaves the Or with one child, the And, which moves up to sit directly under
  // the outer And. The two are not merged, so the alternation that normalisation sets up need not
  // hold after simplification.
  RestrictionNode inner = Or(nodes(And(nodes(x_leaf(), x_leaf())), F()));
  EXPECT_EQ(shape(simplify_restriction(And(nodes(x_leaf(), std::move(inner))))),
            "And(col(0), And(col(0), col(0)))");
  EXPECT_EQ(shape(simplify_restriction(And(nodes(x_leaf(), And(nodes(x_leaf(), T())))))),
            "And(col(0), col(0))");
}

// The restrictions the optimizer attached to the single leaf of a condition.
std::string restrictions_of(const RestrictionNode& n) {
  std::string out;
  // For any other node the tree's shape is returned, so a failed expectation shows what the
  // condition became.
  if (!n.is(Tag::Leaf)) return shape(n);
  for (const LeafRestriction& r : n.leaf().restrictions) {
    if (!out.empty()) out += "; ";
    out += r.column.display() + " " + r.restriction.debug_text() + (r.exact ? " exact" : "");
  }
  return out;
}

RestrictionNode optimized(std::string_view text) {
  auto tree = normalize_restriction(expression(text));
  EXPECT_TRUE(tree);
  auto out = optimize_restriction(std::move(*tree));
  EXPECT_TRUE(out);
  return std::move(*out);
}

TEST(RestrictionOptimizer, IdComparisonsRestrictTheTimestamp) {
  const std::string five = "92233720368547758080";  // 5 * 2^64
  // An id is the timestamp times 2^64 plus the sequence. Below 5 * 2^64 means exactly a timestamp
  // below 5, so the comparison can stand for the condition and is marked exact.
  EXPECT_EQ(restrictions_of(optimized("id() < " + five)),
            "timestamp Range(LessThan, Dec(5), Sensitive); "
            "timestamp Comparison(LessThan, Dec(5), Sensitive) exact");
  // One id higher, timestamp 5 with sequence 0 passes but with sequence 1 does not. The bound must
  // widen to LessOrEqual to lose no row, and it is no longer exact.
  EXPECT_EQ(restrictions_of(optimized("id() < 92233720368547758081")),
            "timestamp Range(LessOrEqual, Dec(5), Sensitive); "
            "timestamp Comparison(LessOrEqual, Dec(5), Sensitive)");
  // The operands are swapped, so the operator is mirrored to `id() >` first. Timestamp 5 passes
  // with sequence 1 but not with 0, hence GreaterOrEqual without exact.
  EXPECT_EQ(restrictions_of(optimized(five + " < id()")),
            "timestamp Range(GreaterOrEqual, Dec(5), Sensitive); "
            "timestamp Comparison(GreaterOrEqual, Dec(5), Sensitive)");
  EXPECT_EQ(restrictions_of(optimized("id() >= " + five)),
            "timestamp Range(GreaterOrEqual, Dec(5), Sensitive); "
            "timestamp Comparison(GreaterOrEqual, Dec(5), Sensitive) exact");
  // None of these gives a timestamp bound: excluding one id excludes no whole timestamp, 5.5 is
  // not a whole number, and the last value is 2^128, one past the largest id.
  for (const char* none :
       {"id() <> 5", "id() = 5.5", "id() < 340282366920938463463374607431768211456"})
    EXPECT_EQ(restrictions_of(optimized(none)), "") << none;
}

TEST(RestrictionOptimizer, ConstantComparisonsGetTheirCandidates) {
  const std::string abc =
      "x Existence; x Presence; x Range(Equal, Str(\"abc\"), Sensitive); x Produces(string); "
      "x Type(string); x Substring(\"abc\", Sensitive); x Comparison(Equal, Str(\"abc\"), "
      "Sensitive) "
      "exact";
  EXPECT_EQ(restrictions_of(optimized("x = 'abc'")), abc);
  EXPECT_EQ(restrictions_of(optimized("'abc' = x")), abc);
  // Null is the only value of its type, so here the type check alone is exact. For 'abc' the type
  // admits other strings and only the comparison is exact.
  EXPECT_EQ(restrictions_of(optimized("x = null")),
            "x Existence; x Presence; x Range(Equal, Null, Sensitive); x Produces(null); "
            "x Type(null) exact; x Comparison(Equal, Null, Sensitive) exact");
  EXPECT_EQ(restrictions_of(optimized("x <> null")),
            "x Existence; x Presence; x Range(NotEqual, Null, Sensitive); "
            "x Produces(bool | number | string | array | object); "
            "x Type(bool | number | string | array | object) exact; "
            "x Comparison(NotEqual, Null, Sensitive) exact");
  // The comparison is mirrored to `x < 5`. Unlike equality, an ordering adds no Produces or Type
  // candidate.
  EXPECT_EQ(restrictions_of(optimized("5 > x")),
            "x Existence; x Presence; x Range(LessThan, Dec(5), Sensitive); "
            "x Comparison(LessThan, Dec(5), Sensitive) exact");
  // Against a number `eq_ci` gets Sensitive restrictions; only the text constant below makes them
  // Insensitive.
  EXPECT_EQ(restrictions_of(optimized("eq_ci(x, 5)")),
            "x Existence; x Presence; x Range(Equal, Dec(5), Sensitive); x Produces(number); "
            "x Type(number); x Comparison(Equal, Dec(5), Sensitive) exact");
  EXPECT_EQ(restrictions_of(optimized("eq_ci(x, 'Ab')")),
            "x Existence; x Presence; x Produces(string); x Type(string); "
            "x Substring(\"Ab\", Insensitive); x Range(Equal, Str(\"Ab\"), Insensitive); "
            "x Comparison(Equal, Str(\"Ab\"), Insensitive) exact");
  // Neither a negated comparison nor a column used as the text to look for yields a candidate, so
  // such leaves rest on their fallback.
  EXPECT_EQ(restrictions_of(optimized("not (x = 5)")), "");
  EXPECT_EQ(restrictions_of(optimized("contains('abc', x)")), "");
}

TEST(RestrictionOptimizer, FunctionShapesGetTheirCandidates) {
  EXPECT_EQ(restrictions_of(optimized("isdefined(x)")), "x Existence; x Presence exact");
  // Nothing here is exact: a substring may match anywhere, so "xAb" passes the candidate without
  // starting with "Ab".
  EXPECT_EQ(restrictions_of(optimized("startswith_ci(x, 'Ab')")),
            "x Existence; x Presence; x Produces(string); x Type(string); "
            "x Substring(\"Ab\", Insensitive)");
  // Type names are case-sensitive. 'String' names no type, so the set is empty, and exact because
  // no row can match.
  EXPECT_EQ(restrictions_of(optimized("typeof(x) = 'String'")),
            "x Existence; x Presence; x Produces(); x Type() exact");
  EXPECT_EQ(restrictions_of(optimized("typeof(x) <> 'string'")),
            "x Existence; x Presence; x Produces(null | bool | number | array | object); "
            "x Type(null | bool | number | array | object) exact");
  EXPECT_EQ(restrictions_of(optimized("contains(x, y)")),
            "x Existence; x Presence; x Produces(string); x Type(string); y Existence; "
            "y Presence; y Produces(string); y Type(string)");
  // Without a constant there is no bound to test, so only the presence of both columns can be
  // asked for.
  EXPECT_EQ(restrictions_of(optimized("x < y")),
            "x Existence; x Presence; y Existence; y Presence");
}

TEST(RestrictionOptimizer, CoalesceComparisonsSplitByColumn) {
  // If the result is 3, then a or b must be 3, which gives an Or whose leaves each read one
  // column. The Or alone is too wide: a = 1 with b = 3 passes it while coalesce gives 1. The
  // original leaf therefore stays beside it under an And.
  RestrictionNode split = optimized("coalesce(a, b) = 3");
  ASSERT_TRUE(split.is(Tag::And));
  ASSERT_EQ(split.children().size(), 2u);
  EXPECT_EQ(shape(split.children()[0]), "coalesce(col(0), col(1)) = 3");
  EXPECT_TRUE(split.children()[0].leaf().restrictions.empty());
  const RestrictionNode& either = split.children()[1];
  ASSERT_TRUE(either.is(Tag::Or));
  EXPECT_EQ(shape(either), "Or(col(0) = 3, col(0) = 3)");
  // Both halves print the same, so only the input paths show which column each one reads.
  EXPECT_EQ(either.children()[0].leaf().fallback.input[0].display(), "a");
  EXPECT_EQ(either.children()[1].leaf().fallback.input[0].display(), "b");
  EXPECT_EQ(either.children()[1].leaf().restrictions.size(), 6u);
  // No pass recognises the split leaves: the leaf stays as it was.
  EXPECT_EQ(shape(optimized("pow(coalesce(a, b), 3)")), "pow(coalesce(col(0), col(1)), 3)");
}

TEST(RestrictionOptimizer, ConstantLeavesFoldNearTheRoot) {
  EXPECT_EQ(shape(optimized("1 = 1")), "True");
  EXPECT_EQ(shape(optimized("x = 1 and 1 = 1")), "col(0) = 1");
  // A constant that does not come out as true counts as False, and one False decides the whole
  // And.
  EXPECT_EQ(shape(optimized("x = 1 and 'a' + 'b'")), "False");
  // Folding does not reach this depth: the constant inside the Or under the root And remains a
  // leaf.
  EXPECT_EQ(shape(optimized("x = 1 and (y = 2 or 1 = 1)")),
            "And(col(0) = 1, Or(col(0) = 2, 1 = 1))");
  EXPECT_EQ(shape(optimized("x = 1 and true")), "col(0) = 1");
  EXPECT_EQ(shape(optimized("x = 1 or false")), "col(0) = 1");
}

// A call of two constants that does not compile as a free expression (here an aggregation) stays
// a leaf instead of stopping the program; the query evaluates it like any other leaf.
TEST(RestrictionOptimizer, UncompilableConstantCallsStayLeaves) {
  RestrictionLeaf leaf;
  leaf.fallback.expr = expr::Expression::call(
      expr::CallTarget::aggregate(expr::Aggregation::Top),
      expr::Arguments<expr::Expression>::of(expr::Expression::constant(expr::Constant::num("1")),
                                            expr::Expression::constant(expr::Constant::num("2"))));
  std::vector<RestrictionNode> both;
  both.push_back(RestrictionNode::leaf(std::move(leaf)));
  both.push_back(x_leaf());
  auto out = optimize_restriction(RestrictionNode::all_of(std::move(both)));
  ASSERT_TRUE(out);
  // Had the call folded to True or False, the And would have collapsed, so the tag is checked
  // before the children are read.
  ASSERT_TRUE(out->is(Tag::And));
  EXPECT_TRUE(out->children()[0].is(Tag::Leaf));
}

TEST(ColumnExpressionCompilation, DefinedWithoutInput) {
  struct Case {
    const char* text;
    bool defined;
  };
  // The flag says whether an expression can still give a value when the columns it reads have
  // none. `a + 1` cannot, while `coalesce(a, 0)` falls back to 0 and the `if` can take its else
  // branch. `not a` and the host function count as defined too, so a row without `a` may not be
  // skipped for them.
  const Case cases[] = {
      {"a + 1", false},
      {"tolower(a)", false},
      {"coalesce(a, 0)", true},
      {"if a then b else 1", true},
      {"[]", true},
      {"a or b", false},
      {"not a", true},
      {"1", true},
      {"match(a, 'x')", false},
      {"some_host_function(a)", true},
  };
  for (const Case& c : cases) {
    auto e = to_column_expression(expression(c.text));
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(is_defined_without_input(e->expr), c.defined) << c.text;
  }
  auto plain = compile_projection_expression(expression("a.b"));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->is_plain_column);
  auto twice = compile_projection_expression(expression("a + a"));
  ASSERT_TRUE(twice);
  EXPECT_FALSE(twice->is_plain_column);
  // `a + a` reads a single column and still is no plain column, so the input count cannot replace
  // the flag.
  EXPECT_EQ(twice->input.size(), 1u);
}

}  // namespace
}  // namespace oskel::columns

namespace oskel::columns {
namespace {

TEST(ColumnPaths, ViewsDenoteTheSamePaths) {
  const ColumnPathBuf timestamp = ColumnPathBuf::system("timestamp");
  const ColumnPathBuf user_timestamp = ColumnPathBuf::user({"timestamp"});
  EXPECT_FALSE(column_paths_equal(timestamp, user_timestamp));
  // A bare string is compared as the name of a system column, while a list of segments is compared
  // as a user path.
  EXPECT_TRUE(column_paths_equal(std::string_view("sequence"), ColumnPathBuf::system("sequence")));
  const std::vector<std::string_view> borrowed = {"a", "b"};
  const std::vector<std::string> owned = {"a", "b"};
  EXPECT_TRUE(column_paths_equal(std::span<const std::string_view>(borrowed), owned));
  EXPECT_TRUE(column_paths_equal(owned, ColumnPathBuf::user({"a", "b"})));
  // The lengths must agree as well: a path does not equal its own prefix.
  EXPECT_FALSE(column_paths_equal(owned, ColumnPathBuf::user({"a"})));
  // A system path has no user segments, and the empty result keeps it apart from the user field
  // `timestamp`.
  EXPECT_FALSE(usr_segments(timestamp));
  EXPECT_EQ(usr_segments(user_timestamp), std::optional(std::vector<std::string>{"timestamp"}));
  EXPECT_EQ(single_segment_path("@d"), std::vector<std::string>{"@d"});
  // No name gives no segments, rather than one empty segment.
  EXPECT_TRUE(single_segment_path(std::nullopt).empty());
}

}  // namespace
}  // namespace oskel::columns
