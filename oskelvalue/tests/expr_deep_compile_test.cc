// The deepest expressions the parser and the JSON form accept link, compile, evaluate and are
// released on a thread with a small stack.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/testing/expr_eval_support.h"
#include "expr_test_support.h"
#include "oskel/testing/bounded_stack.h"
#include "oskel/value/expr/json_form.h"
#include "oskel/value/expr/optimizer/optimize.h"

namespace oskel::expr {
namespace {

using testing::json;
using testing::show;
using value::Value;

struct DeepCase {
  std::string text;
  std::string expected;
};

std::vector<DeepCase> deepest_texts() {
  const uint32_t n = kMaxParseRecursion - 2;
  std::vector<DeepCase> out;
  out.push_back({std::string(n, '(') + "x" + std::string(n, ')'), "1"});
  std::string calls;
  for (uint32_t i = 0; i < n; ++i) calls += "concat('a', ";
  calls += "'b'";
  for (uint32_t i = 0; i < n; ++i) calls += ")";
  out.push_back({calls, "\"" + std::string(n, 'a') + "b\""});
  std::string nots;
  for (uint32_t i = 0; i + 4 < kMaxParseRecursion; ++i) nots += "not ";  // an even number
  out.push_back({nots + "true", "true"});
  std::string sums = "x";
  for (uint32_t i = 0; i + 3 < kMaxTreeHeight; ++i) sums += "+1";
  out.push_back({sums, std::to_string(kMaxTreeHeight - 2)});
  std::string lets;
  for (uint32_t i = 0; i < n / 2; ++i)
    lets += "let {a" + std::to_string(i) + ": " + std::to_string(i) + "} in ";
  out.push_back({lets + "a0 + a1", "1"});
  std::string somes;
  for (uint32_t i = 0; i < n / 2; ++i) somes += "some([[1]], |v" + std::to_string(i) + "| ";
  somes += "true";
  for (uint32_t i = 0; i < n / 2; ++i) somes += ")";
  out.push_back({somes, "true"});
  std::string arrays = std::string(n, '[') + "x" + std::string(n, ']');
  out.push_back({arrays, std::string(n, '[') + "1" + std::string(n, ']')});
  return out;
}

// Nested nots as high as the JSON form reads a tree.
Expression deepest_json_form() {
  Expression e = testing::intermediate("true");
  for (uint32_t i = 0; i + 2 < kJsonFormMaxTreeHeight; ++i) {  // the constant is two levels
    e = Expression::call(CallTarget::symbolic(Operator::Not),
                         Arguments<Expression>::of(std::move(e)));
  }
  auto read = deserialize_json(to_json(e));
  EXPECT_TRUE(read.has_value()) << read.error().message();
  return read ? std::move(*read) : Expression();
}

TEST(DeepExpressions, CompileAndEvaluateOnASmallStack) {
  constexpr size_t kStack = 1u << 20;
  for (const DeepCase& c : deepest_texts()) {
    oskel::testing::on_bounded_stack(kStack, [&c] {
      auto compiled = link_and_compile_optimized(testing::intermediate(c.text));
      ASSERT_TRUE(compiled.has_value()) << c.text.substr(0, 40);
      value::ValueSlots slots;
      slots.set(1, json("{\"x\": 1}"));
      EXPECT_EQ(show(compiled->evaluate_with_slots(std::move(slots), std::nullopt, {})), c.expected)
          << c.text.substr(0, 40);
      CompiledExpression copy = compiled->clone();
      (void)copy;
    });
  }
  oskel::testing::on_bounded_stack(kStack, [] {
    Expression e = deepest_json_form();
    auto compiled = link_and_compile_expression(std::move(e));
    ASSERT_TRUE(compiled.has_value());
    Value v = compiled->evaluate_without_row(std::nullopt);
    ASSERT_TRUE(v.is_bool());
  });
}

// The deepest texts that grow under the optimizer's rewrites (case-insensitive comparisons around
// a sum as high as the parser takes, an every too large to unroll): optimized, carried through
// the JSON form and compiled on a small stack, they answer as written.
TEST(DeepExpressions, OptimizedDeepestTextsTravelInJsonAndCompileOnASmallStack) {
  constexpr size_t kStack = 1u << 20;
  auto admitted = [](const std::string& text) { return parse_expression(text).has_value(); };
  std::vector<DeepCase> cases = deepest_texts();
  for (const char* test : {"ne_ci", "eq_ci"}) {
    const uint32_t k = kMaxParseRecursion - 8;
    auto text = [&](uint32_t sums) {
      std::string t;
      for (uint32_t i = 0; i < k; ++i) t += std::string(test) + "(";
      t += "x";
      for (uint32_t i = 0; i < sums; ++i) t += "+1";
      for (uint32_t i = 0; i < k; ++i) t += ", 'a')";
      return t;
    };
    // The longest sum the parser takes inside the comparisons.
    uint32_t low = 0, high = kMaxTreeHeight;
    while (low + 1 < high) {
      const uint32_t mid = (low + high) / 2;
      (admitted(text(mid)) ? low : high) = mid;
    }
    ASSERT_GT(low, 100u) << test;
    // Every comparison but the innermost has a boolean subject: unequal to 'a'.
    cases.push_back({text(low), std::string(test) == "ne_ci" ? "true" : "false"});
  }
  // Nested everies: the inner ones unroll until the budget is spent, the outer ones are kept and
  // their bodies go under `not not`. The first body is false, which ends every one of them.
  std::string everies = "x = 2";
  for (int i = 0; i < 100; ++i)
    everies = "every([" + std::to_string(i) + ", 1], |v| " + everies + ")";
  cases.push_back({"every([1, 2, 3], |v| " + everies + " and v < 7)", "false"});
  for (const DeepCase& c : cases) {
    oskel::testing::on_bounded_stack(kStack, [&c] {
      const Expression optimized = optimize_expression_tree(testing::intermediate(c.text));
      auto read = deserialize_json(to_json(optimized));
      ASSERT_TRUE(read.has_value()) << c.text.substr(0, 40) << ": " << read.error().message();
      EXPECT_TRUE(*read == optimized) << c.text.substr(0, 40);
      auto compiled = link_and_compile_optimized(std::move(*read));
      ASSERT_TRUE(compiled.has_value()) << c.text.substr(0, 40);
      value::ValueSlots slots;
      slots.set(1, json("{\"x\": 1}"));
      EXPECT_EQ(show(compiled->evaluate_with_slots(std::move(slots), std::nullopt, {})), c.expected)
          << c.text.substr(0, 40);
    });
  }
}

}  // namespace
}  // namespace oskel::expr
