/*
 * Checks when two expressions count as equivalent. Each text of a pair goes through the parser and
 * into_intermediate, and the comparison works on the resulting trees, so a difference that parsing
 * removes cannot show. One test runs a table of pairs with their expected answers; the other keeps
 * copies of two trees to show that comparing them changes neither.
 */
#include "oskel/value/expr/equivalence.h"

#include <gtest/gtest.h>

#include <string>

#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/expr/text_form.h"

namespace oskel::expr {
namespace {

// Returns a default Expression after a reported failure, as the ASSERT macros cannot be used in a
// function that returns a value.
Expression convert(std::string_view text) {
  auto p = parse_expression(text);
  EXPECT_TRUE(p.has_value()) << text << ": " << (p ? "" : p.error().message());
  if (!p) return Expression();
  auto e = into_intermediate(std::move(*p));
  EXPECT_TRUE(e.has_value()) << text;
  return e ? std::move(*e) : Expression();
}

TEST(ExpressionEquivalence, SameExpressionWhateverTheSpelling) {
  struct Case {
    std::string_view a, b;
    bool equivalent;
  };
  // Operands are not reordered, so a + b and b + a differ, and numbers count as written, so 1.5
  // and 1.50 differ too.
  const Case cases[] = {
      // Spacing and redundant parentheses do not matter.
      {"a + b", "a+b", true},
      {"(a + b) * c", "((a+b))*(c)", true},
      {"a + b * c", "a + (b * c)", true},
      {"f( x ,  'y' )", "f(x,'y')", true},
      {"{b: 1, a: [1, 2]}", "{a: [1,2], b: 1}", true},
      // Parameters are compared by their position, not by their names or numbers.
      {"|x| x + 1", "|y| y + 1", true},
      {"let {a: 1, b: 2} in a + b", "let {p: 1, q: 2} in p + q", true},
      {"let {a: 1, b: 2} in a + b", "let {p: 1, q: 2} in q + p", false},
      {"map(xs, |x| x)", "map(xs, |x| 1)", false},
      // One constant, name or operator apart: not the same expression.
      {"a + 1", "a + 2", false},
      {"a + 1.5", "a + 1.50", false},
      {"a = 'x'", "a = 'X'", false},
      {"a + b", "a + c", false},
      {"a.b", "a.c", false},
      {"a + b", "a - b", false},
      {"a + b", "b + a", false},
      {"(a + b) * c", "a + b * c", false},
      {"[1, 2]", "[1, 2, 3]", false},
      {"{a: 1}", "{b: 1}", false},
      {"null", "false", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    Expression a = convert(c.a), b = convert(c.b);
    // Both orders are tried because the answer must not depend on which tree comes first.
    EXPECT_EQ(expressions_equivalent(a, b), c.equivalent);
    EXPECT_EQ(expressions_equivalent(b, a), c.equivalent);
    EXPECT_TRUE(expressions_equivalent(a, a));
  }
}

TEST(ExpressionEquivalence, InputsAreLeftUnchanged) {
  Expression a = convert("map(xs, |x| x + 1)");
  Expression b = convert("map(xs, |z| z + 1)");
  const Expression a_before = a, b_before = b;
  EXPECT_TRUE(expressions_equivalent(a, b));
  EXPECT_TRUE(a == a_before);
  EXPECT_TRUE(b == b_before);
}

}  // namespace
}  // namespace oskel::expr
