// Parameter numbering over many lambdas under a block with many bindings: entering a lambda or
// a block must not copy every name in scope, or a text of under a hundred kilobytes holds a
// thread for many seconds (the work grew with bindings times lambdas).

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "oskel/value/expr/parameters.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/expr/tokenizer.h"

namespace oskel::expr {
namespace {

TEST(ExpressionReviewScopes, ManyLambdasUnderManyBindings) {
  constexpr int kCount = 5000;
  std::string text = "let {";
  for (int i = 0; i < kCount; ++i) text += (i ? ", x" : "x") + std::to_string(i) + ": 1";
  text += "} in [";
  for (int i = 0; i < kCount; ++i)
    text += std::string(i ? ", " : "") + "|a| a + x" + std::to_string(i);
  text += "]";
  const auto start = std::chrono::steady_clock::now();
  auto r = parse_expression(text);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(r.has_value());
  EXPECT_LT(took, 5.0);  // copying the scope per lambda took about 30 s here

  // Bindings take 0 .. kCount-1, the lambdas' parameters follow; each body sees both.
  const auto& elements =
      r->as<ParsedExpression::Block>().body.as<ParsedExpression::Array>().elements;
  ASSERT_EQ(elements.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; i += 997) {
    const auto& lambda = elements[i].as<ParsedExpression::Lambda>();
    EXPECT_EQ(lambda.params[0].param().id, static_cast<uint64_t>(kCount + i));
    const auto& sum = lambda.body.as<ParsedExpression::Call>().args;
    EXPECT_EQ(sum[0].as<ParsedVariable>().param().id, static_cast<uint64_t>(kCount + i));
    EXPECT_EQ(sum[1].as<ParsedVariable>().param().id, static_cast<uint64_t>(i));
  }
}

// A scope from the caller is seen through every level and shadowed by inner names.
TEST(ExpressionReviewScopes, EnclosingScopeFromTheCaller) {
  const ParameterScope outer{{"z", 42}, {"w", 7}};
  auto tokens = tokenize("|w| let {v: z + w} in [z, w, v, u]");
  ASSERT_TRUE(tokens.has_value());
  auto parsed = parse_expression_tokens(*tokens);
  ASSERT_TRUE(parsed.has_value());
  uint64_t counter = 100;
  auto tree = assign_parameter_ids(std::move(*parsed), counter, &outer);
  EXPECT_EQ(counter, 102u);
  const auto& lambda = tree.as<ParsedExpression::Lambda>();
  EXPECT_EQ(lambda.params[0].param().id, 100u);
  const auto& block = lambda.body.as<ParsedExpression::Block>();
  EXPECT_EQ(block.bindings[0].first.param().id, 101u);
  const auto& bound = block.bindings[0].second.as<ParsedExpression::Call>().args;
  EXPECT_EQ(bound[0].as<ParsedVariable>().param().id, 42u);
  EXPECT_EQ(bound[1].as<ParsedVariable>().param().id, 100u);
  const auto& uses = block.body.as<ParsedExpression::Array>().elements;
  EXPECT_EQ(uses[0].as<ParsedVariable>().param().id, 42u);
  EXPECT_EQ(uses[1].as<ParsedVariable>().param().id, 100u);
  EXPECT_EQ(uses[2].as<ParsedVariable>().param().id, 101u);
  EXPECT_EQ(uses[3].kind(), NodeKind::Accessor);  // u is in no scope
}

}  // namespace
}  // namespace oskel::expr
