// Cloned compiled expressions own their nodes: either copy outlives the other and still gives
// the source's answers; the first-non-null node over every kind of first and second operand; and
// `as_number` through the catalogue's own entry.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oskel/testing/expr_eval_support.h"
#include "oskel/value/functions/builtin_catalogue.h"

namespace oskel::expr {
namespace {

using testing::intermediate;
using testing::json;
using testing::show;
using value::Value;

// Texts whose nodes hold state (regex programs, lambdas, constant trees) beside stateless ones.
const char* kTexts[] = {
    "some(col(0), |x| x = 2) and match(col(1), 'b+')",
    "let {x: col(0), y: [1, {a: col(1)}]} in if isdefined(x) then y else 0",
    "coalesce(col(0)[5], replacematch(col(1), 'b', 'c'))",
    "concat(replacematch(col(1), 'b+', 'X'), tojson(col(0)))",
};

// Column 0 has an element equal to 2 for the lambda to find but no element 5, so the coalesce text
// falls through to its second operand. Column 1 holds a run of b for the patterns to match.
std::vector<Value> sample_row() { return testing::row_of({"[1, 2]", "\"abbc\""}); }

TEST(CompiledClones, EitherCopyOutlivesTheOther) {
  const std::vector<Value> row = sample_row();
  for (const char* t : kTexts) {
    SCOPED_TRACE(t);
    // The source destroyed first.
    auto source = std::make_unique<CompiledExpression>(
        std::move(*link_and_compile_block_expression(intermediate(t))));
    // The expected text comes from the source while it is alive, so the copies are held to its
    // answer and not to a fixed string.
    const std::string expected = show(source->evaluate(std::nullopt, row));
    CompiledExpression clone = source->clone();
    // If the clone shared nodes with the source, the evaluation below would read destroyed memory.
    source.reset();
    EXPECT_EQ(show(clone.evaluate(std::nullopt, row)), expected);
    // The clone destroyed first; the source still answers, and so does a clone of a clone.
    CompiledExpression kept = clone.clone();
    {
      CompiledExpression dropped = kept.clone();
      EXPECT_EQ(show(dropped.evaluate(std::nullopt, row)), expected);
    }
    // The dropped clone is destroyed by now; its nodes must not have been those of the expression
    // it was cloned from.
    EXPECT_EQ(show(kept.evaluate(std::nullopt, row)), expected);
    EXPECT_EQ(show(clone.evaluate(std::nullopt, row)), expected);
  }
}

// The first operand wins unless it is null or absent, so false and the empty string are kept.
// Otherwise the second is returned as it stands: absent then null gives null, while null then
// absent gives undefined.
TEST(CompiledClones, FirstNonNullOverEveryOperandKind) {
  struct Case {
    std::optional<const char*> a;  // none: absent
    std::optional<const char*> b;
    // An absent result is printed as undefined here.
    const char* expected;
  };
  const Case cases[] = {
      {"1", "2", "1"},
      {"false", "2", "false"},
      {"\"\"", "2", "\"\""},
      {"null", "2", "2"},
      {std::nullopt, "2", "2"},
      {"null", "null", "null"},
      {"null", std::nullopt, "undefined"},
      {std::nullopt, std::nullopt, "undefined"},
      {std::nullopt, "null", "null"},
  };
  auto source = link_and_compile_block_expression(intermediate("coalesce(col(0), col(1))"));
  ASSERT_TRUE(source) << source.error().full_message();
  CompiledExpression clone = source->clone();
  for (const Case& c : cases) {
    std::vector<Value> row;
    row.push_back(c.a ? json(*c.a) : Value::absent());
    row.push_back(c.b ? json(*c.b) : Value::absent());
    EXPECT_EQ(show(source->evaluate(std::nullopt, row)), c.expected)
        << c.a.value_or("absent") << ", " << c.b.value_or("absent");
    EXPECT_EQ(show(clone.evaluate(std::nullopt, row)), c.expected)
        << c.a.value_or("absent") << ", " << c.b.value_or("absent");
  }
}

TEST(BuiltinDescriptors, AsNumberKeepsOnlyDecimals) {
  std::optional<value::UnaryBuiltin> as_number;
  for (const value::BuiltinFunction& f : value::builtin_function_catalogue()) {
    if (f.name == "as_number") {
      const value::BuiltinImplementation body = f.implementation();
      ASSERT_EQ(value::builtin_arity(body), 1u);
      ASSERT_EQ(f.arity, 1u);
      // The arity is asserted first because std::get throws when the body holds another
      // alternative than the unary one.
      as_number = std::get<value::UnaryBuiltin>(body);
    }
  }
  // Fails if the loop met no entry of that name, before the empty optional could be called.
  ASSERT_TRUE(as_number.has_value());
  struct Case {
    Value argument;
    const char* expected;
  };
  // The array is not const because the loop moves each argument out. The sign and the trailing
  // zero of -0.50 have to survive. A number kept as text and the 128-bit integer 2^100 are numbers
  // but not decimals, so both give undefined.
  Case cases[] = {
      {json("3"), "3"},
      {json("-0.50"), "-0.50"},
      {json("null"), "undefined"},
      {json("true"), "undefined"},
      {json("\"3\""), "undefined"},
      {json("[3]"), "undefined"},
      {Value::number_text("1e400"), "undefined"},
      {Value::uint128(u128(1) << 100), "undefined"},
      {Value::absent(), "undefined"},
  };
  for (Case& c : cases) {
    // The text is taken before the call, since the argument is moved into it and could not be
    // printed afterwards.
    const std::string argument = show(c.argument);
    EXPECT_EQ(show((*as_number)(std::move(c.argument))), c.expected) << argument;
  }
}

}  // namespace
}  // namespace oskel::expr
