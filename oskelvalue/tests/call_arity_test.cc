/*
 * Looks up the argument count of call targets: functions by name, aggregations, operators and a
 * set function. An unknown name gives an error, whose message and category are checked, and not a
 * default count. One test makes the same lookup from eight threads and then pins parts of the
 * intrinsic table.
 */
#include "oskel/value/functions/call_arity.h"

#include <gtest/gtest.h>

#include <thread>

namespace oskel::value {
namespace {

using expr::Aggregation;
using expr::CallTarget;
using expr::Operator;

TEST(CallArityTest, Table) {
  struct Case {
    CallTarget target;
    uint64_t arity;
  };
  const Case cases[] = {
      {CallTarget::by_name("isdefined"), 1},
      {CallTarget::by_name("replacematch"), 3},
      {CallTarget::by_name("coalesce"), 2},
      {CallTarget::by_name("member_ci"), 2},
      {CallTarget::by_name("names"), 1},
      {CallTarget::aggregate(Aggregation::Percentile), 3},
      {CallTarget::aggregate(Aggregation::Top), 2},
      {CallTarget::aggregate(Aggregation::TopDesc), 2},
      {CallTarget::aggregate(Aggregation::Count), 1},
      {CallTarget::symbolic(Operator::Not), 1},
      {CallTarget::symbolic(Operator::Negate), 1},
      {CallTarget::symbolic(Operator::Power), 2},
      {CallTarget::set(expr::SetFunction::Unnest), 1},
  };
  for (const auto& c : cases) {
    auto a = call_arity(c.target);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, c.arity);
  }
  // Lookup is case-sensitive: every is known with arity 2, as the next test shows, but Every is
  // not.
  auto unknown = call_arity(CallTarget::by_name("Every"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "arity of function Every is unknown");
}

TEST(CallArityTest, IntrinsicTableAndConcurrentFirstUse) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // A failed lookup becomes 0, which is never equal to 2, so it shows up as a missing count
      // after the join.
      if (call_arity(CallTarget::by_name("every")).value_or(0) == 2) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  const auto& t = intrinsic_functions_by_name();
  EXPECT_EQ(t.size(), 8u);
  // The number is separate from the arity: replacematch has number 10 but takes 3 arguments.
  EXPECT_EQ(t.at("replacematch").number, 10u);
  EXPECT_EQ(t.at("match").number, 4u);
}

}  // namespace
// A call of a function the engine does not know is the expression's mistake.
TEST(CallArityTest, AnUnknownFunctionIsInvalidInput) {
  auto unknown = call_arity(CallTarget::by_name("Every"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().category(), ErrorCategory::kInvalidInput);
}

}  // namespace oskel::value
