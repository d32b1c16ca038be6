/*
 * Turns expression text into the intermediate tree and checks the result in two ways. Most cases
 * go through `converted`, which parses, converts and writes the tree back as text, so one table
 * covers rewrites, untouched calls and refusals. Where the text form cannot show a difference,
 * such as a resolved aggregate against a call by name, the tests take the tree from `convert` and
 * compare its nodes. The last tests cover how a refusal is classified, the panic on a tree that
 * breaks an invariant, and the decimal to integer step on its own.
 */
#include <gtest/gtest.h>

#include <string>

#include "oskel/std/panic.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/expr/text_form.h"

namespace oskel::expr {
namespace {

using E = Expression;

// A text that does not parse marks the test as failed but does not stop it. The stand-alone
// "parse" error then lets the caller go on without reading an empty result. Errors of the
// conversion itself pass through unchanged.
Result<E> convert(std::string_view text) {
  auto p = parse_expression(text);
  EXPECT_TRUE(p.has_value()) << text << ": " << (p ? "" : p.error().message());
  if (!p) return fail(Error::generic("parse"));
  return into_intermediate(std::move(*p));
}

// Folds three outcomes into one string, so a table can expect a refusal in the same column as a
// rewrite. A tree that has no text form shows as `<unwritable>`.
std::string converted(std::string_view text) {
  auto e = convert(text);
  if (!e) return "error: " + e.error().message();
  return to_source(*e).value_or("<unwritable>");
}

TEST(IntermediateForm, Conversions) {
  struct Case {
    std::string_view text;
    std::string_view source;
  };
  // A column index is judged by value, not spelling: 2.0 and 007 pass as 2 and 7, 1.5 does not.
  // The largest index accepted is 2^64 - 1. `-(-5)` folds twice, to -5 and then 5, while `-(x)`
  // stays a call. In `let {a: 1, b: a} in b` the bound `a` stays a member name, because bindings
  // do not see each other.
  const Case cases[] = {
      {"x", "x"},
      {"|x| x", "|$0| $0"},
      {"count(*)", "count(true)"},
      {"percentile(x, 95)", "percentile(x, 95, 1)"},
      {"percentile(x, 95, 1)", "percentile(x, 95, 1)"},
      {"percentile(x)", "percentile(x)"},
      {"col(2)", "col(2)"},
      {"col(2.0)", "col(2)"},
      {"col(007)", "col(7)"},
      {"col(1.5)", "error: column indexers must be unsigned integers"},
      {"col(18446744073709551616)", "error: column indexers must be unsigned integers"},
      {"col(18446744073709551615)", "col(18446744073709551615)"},
      {"col('a')", "error: the `col()` function requires a single integer argument"},
      {"col(x)", "error: the `col()` function requires a single integer argument"},
      {"col(1 + 1)", "error: the `col()` function requires a single integer argument"},
      {"col(-1)", "error: the `col()` function requires a single integer argument"},
      {"f(1, [col('a')])", "error: the `col()` function requires a single integer argument"},
      {"col()", "col()"},
      {"col(1, 2)", "col(1, 2)"},
      {"this()", "this()"},
      {"id()", "id()"},
      {"now()", "now()"},
      {"This()", "This()"},
      {"this(1)", "this(1)"},
      {"-5", "-5"},
      {"-(-5)", "5"},
      {"-1.50", "-1.50"},
      {"-(x)", "-(x)"},
      {"-'a'", "-('a')"},
      {"x['a']", "x.a"},
      {"x['a']['b c']", "x.a['b c']"},
      {"x[0]", "x[0]"},
      {"x[y]", "x[y]"},
      {"Count(x)", "Count(x)"},
      {"bottom(x, 3)", "bottom(x, 3)"},
      {"unnest(tags)", "unnest(tags)"},
      {"let {a: 1, b: a} in b", "let {$0: 1,$1: a} in $1"},
      {"{b: -2, a: [1, now()]}", "{a: [1, now()], b: -2}"},
      {"if id() = 3 then this() else col(0)", "if id() = 3 then this() else col(0)"},
  };
  for (const Case& c : cases) EXPECT_EQ(converted(c.text), c.source) << c.text;
}

// Looks at the nodes themselves, since `sum(x)` and `SUM(x)` would both be written back as they
// came. Only the lower-case spelling resolves to the aggregate; the other stays a call by name.
TEST(IntermediateForm, ResolvedTargetsAndVariables) {
  struct Case {
    std::string_view text;
    CallTarget target;
  };
  const Case cases[] = {
      {"count(x)", CallTarget::aggregate(Aggregation::Count)},
      {"count(distinct x)", CallTarget::aggregate(Aggregation::CountDistinct)},
      {"kiv_count_distinct(x)", CallTarget::aggregate(Aggregation::KivCountDistinct)},
      {"sum(x)", CallTarget::aggregate(Aggregation::Sum)},
      {"min(x)", CallTarget::aggregate(Aggregation::Min)},
      {"max(x)", CallTarget::aggregate(Aggregation::Max)},
      {"mean(x)", CallTarget::aggregate(Aggregation::Mean)},
      {"percentile(x, 1)", CallTarget::aggregate(Aggregation::Percentile)},
      {"last(x)", CallTarget::aggregate(Aggregation::Last)},
      {"first(x)", CallTarget::aggregate(Aggregation::First)},
      {"all(x)", CallTarget::aggregate(Aggregation::All)},
      {"any(x)", CallTarget::aggregate(Aggregation::Any)},
      {"top(x, 1)", CallTarget::aggregate(Aggregation::Top)},
      {"bottom(x, 1)", CallTarget::aggregate(Aggregation::Bottom)},
      {"unnest(x)", CallTarget::set(SetFunction::Unnest)},
      {"SUM(x)", CallTarget::by_name("SUM")},
      {"a + b", CallTarget::symbolic(Operator::Add)},
  };
  for (const Case& c : cases) {
    auto e = convert(c.text);
    ASSERT_TRUE(e.has_value()) << c.text;
    EXPECT_EQ(e->as<E::Call>().target, c.target) << c.text;
  }
  auto count = convert("count(*)");
  ASSERT_TRUE(count.has_value());
  // The star has no node of its own here: it becomes the constant true as an ordinary argument.
  EXPECT_EQ(count->as<E::Call>().args[0], E::constant(Constant::boolean(true)));

  auto x = convert("x");
  ASSERT_TRUE(x.has_value());
  // A bare name is a member read from `this`, not a variable.
  EXPECT_EQ(x->as<E::Accessor>().target, E::variable(Variable::this_()));
  auto lambda = convert("|x, y| y");
  ASSERT_TRUE(lambda.has_value());
  // Parameters are numbered from 0 in the order they are declared, so `y` in `|x, y| y` is
  // parameter 1.
  EXPECT_EQ(lambda->as<E::Lambda>().body, E::variable(Variable::parameter(1)));
  EXPECT_EQ(lambda->as<E::Lambda>().params,
            (std::vector<Variable>{Variable::parameter(0), Variable::parameter(1)}));
}

TEST(IntermediateForm, ErrorValue) {
  auto e = convert("col(1.5)");
  ASSERT_FALSE(e.has_value());
  // Identifies the error by domain and code, which stay valid if the wording changes.
  EXPECT_TRUE(
      e.error().is(kIntermediateDomain, static_cast<int>(IntermediateErrorCode::ColumnIndex)));
}

// An expression the conversion refuses is the expression's mistake.
TEST(IntermediateForm, RefusedExpressionsAreInvalidInput) {
  // One text for each way to refuse: a number that is not whole, and an argument that is not a
  // number.
  for (const char* text : {"col(1.5)", "col(x)"}) {
    auto e = convert(text);
    ASSERT_FALSE(e.has_value()) << text;
    EXPECT_EQ(e.error().category(), ErrorCategory::kInvalidInput) << e.error().message();
  }
}

TEST(IntermediateForm, StarParameterIsABrokenInvariant) {
  std::vector<ParsedVariable> params{ParsedVariable::star()};
  // The tree is put together by hand to place a star among lambda parameters. That is a broken
  // invariant, so the conversion panics and does not return an error.
  ParsedExpression bad = ParsedExpression::lambda(std::move(params), ParsedExpression());
  auto r = catch_panic([&] { return into_intermediate(std::move(bad)); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "only parameters are allowed in this position");
}

TEST(IntermediateForm, DecimalToU64) {
  using value::Decimal;
  EXPECT_EQ(decimal_to_u64(Decimal::from_u64(7)), 7u);
  // The parts are coefficient, scale and sign: 200 with scale 2 is 2.00 and converts to 2, while
  // 150 is 1.50 and has no integer value.
  EXPECT_EQ(decimal_to_u64(*Decimal::from_parts(200, 2, false)), 2u);
  EXPECT_EQ(decimal_to_u64(*Decimal::from_parts(150, 2, false)), std::nullopt);
  EXPECT_EQ(decimal_to_u64(*Decimal::from_parts(1, 0, true)), std::nullopt);
  // 2^64 is one above the largest u64 and gives no value instead of wrapping to 0.
  EXPECT_EQ(decimal_to_u64(*Decimal::from_u128(u128(1) << 64)), std::nullopt);
  EXPECT_EQ(decimal_to_u64(*Decimal::from_u128(UINT64_MAX)), UINT64_MAX);
}

}  // namespace
}  // namespace oskel::expr
