// How deep a statement may nest: the configured nesting limit counts entries into the expression
// grammar only; whatever the limit, a built-in bound counts explains and expression recursion
// together, so that no accepted statement can exhaust the stack of a later pass.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "oskel/queries/uql/parse_query.h"
#include "oskel/testing/bounded_stack.h"

namespace oskel::queries {
namespace {

constexpr std::string_view kTooComplex = "maximum expression complexity reached";

// The nesting limit is copied by each thread on its first parse: every case runs on a thread of
// its own, and the process-wide setting is reset afterwards.
template <class F>
void with_limit(std::optional<uint64_t> limit, F&& f) {
  std::thread t([&] {
    expr::set_expression_nesting_limit(limit);
    f();
  });
  t.join();
  expr::set_expression_nesting_limit(std::nullopt);
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string outcome(std::string_view text) {
  auto r = parse_query(text);
  return r ? std::string("parsed") : r.error().message();
}

TEST(StatementNesting, LimitZeroRefusesEveryExpressionEntry) {
  with_limit(0, [] {
    struct Case {
      std::string_view text;
      bool parses;
    };
    const Case cases[] = {
        {"select", false},  // the select list tries an expression before `*`
        {"select *", false},
        {"select 1", false},
        {"exec p()", false},
        {"explain select", false},
        {"delete from stream where x", false},
        {"delete from stream", true},
        {"delete from stream for no_cache", true},
        {"explain analyze delete from stream for no_cache", true},
    };
    for (const Case& c : cases) {
      const uint64_t before = expr::expr_depth_overflow_count();
      EXPECT_EQ(outcome(c.text), c.parses ? "parsed" : kTooComplex) << c.text;
      if (c.parses) {
        EXPECT_EQ(expr::expr_depth_overflow_count(), before) << c.text;
      } else {
        EXPECT_GT(expr::expr_depth_overflow_count(), before) << c.text;
      }
    }
  });
}

// A limit of n allows n nested expression entries; explains do not count against it. The
// refusal wins over any other failure of the same parse and carries no position.
TEST(StatementNesting, LimitCountsExpressionEntriesOnly) {
  with_limit(2, [] {
    EXPECT_EQ(outcome("select (1)"), "parsed");
    EXPECT_EQ(outcome("select ((1))"), kTooComplex);
    EXPECT_EQ(outcome("select f(g(1))"), kTooComplex);
    EXPECT_EQ(outcome(repeat("explain ", 50) + "select (1)"), "parsed");
    EXPECT_EQ(outcome("select ((1)) from"), kTooComplex);
    EXPECT_GE(expr::expr_depth_max(), 2u);
  });
}

TEST(StatementNesting, WithoutALimitNothingIsCounted) {
  with_limit(std::nullopt, [] {
    const uint64_t overflow = expr::expr_depth_overflow_count();
    const uint64_t max = expr::expr_depth_max();
    EXPECT_EQ(outcome("select ((((((((1))))))))"), "parsed");
    EXPECT_EQ(outcome(repeat("explain ", 100) + "select 1"), "parsed");
    EXPECT_EQ(expr::expr_depth_overflow_count(), overflow);
    EXPECT_EQ(expr::expr_depth_max(), max);
  });
}

// Pathological depth is an error value, limit or none, and an explain counts one level of the
// bound like an expression entry does.
TEST(StatementNesting, DeepExplainsAndExpressionsAreRefused) {
  constexpr size_t kN = 100000;
  const std::string texts[] = {
      repeat("explain ", kN) + "select 1",
      repeat("explain analyze ", kN) + "delete from s",
      repeat("explain ", kN),
      "select " + repeat("(", kN) + "1" + repeat(")", kN),
      "select * from s where " + repeat("(", kN),
      "exec p(" + repeat("[", kN) + ")",
      "select * from s for d(" + repeat("f(", kN) + ")",
      repeat("explain ", 200) + "select " + repeat("(", 200) + "1" + repeat(")", 200),
  };
  for (std::optional<uint64_t> limit :
       {std::optional<uint64_t>(), std::optional<uint64_t>(1u << 30)}) {
    with_limit(limit, [&] {
      for (const std::string& text : texts)
        EXPECT_EQ(outcome(text), kTooComplex) << text.substr(0, 40);
    });
  }
}

TEST(StatementNesting, ExplainsShareTheBoundWithExpressions) {
  const size_t n = expr::kMaxParseRecursion;
  EXPECT_EQ(outcome(repeat("explain ", n) + "delete from s"), "parsed");
  EXPECT_EQ(outcome(repeat("explain ", n + 1) + "delete from s"), kTooComplex);
  EXPECT_EQ(outcome(repeat("explain ", n - 1) + "select 1"), "parsed");
  EXPECT_EQ(outcome(repeat("explain ", n) + "select 1"), kTooComplex);
  EXPECT_EQ(outcome(repeat("explain ", n - 3) + "select (1)"), "parsed");
  EXPECT_EQ(outcome(repeat("explain ", n - 1) + "select (1)"), kTooComplex);
}

// The deepest statements the parser accepts go through every pass over a statement on a small
// stack: parsing with both walks, copies, comparison, the diagnostic form and release.
TEST(StatementNesting, DeepestAcceptedStatementsFitABoundedStack) {
  constexpr size_t kStack = 1u << 20;
  const size_t n = expr::kMaxParseRecursion;
  const size_t half = n / 2;
  const std::string texts[] = {
      repeat("explain ", n) + "delete from s",
      repeat("explain ", n - 2) + "select |x| x",
      repeat("explain ", half) + "select " + repeat("(", half - 2) + "|x| x" +
          repeat(")", half - 2),
      "select * from s where " + repeat("f(", n - 2) + "1" + repeat(")", n - 2),
      "exec p(" + repeat("[", n - 2) + repeat("]", n - 2) + ")",
  };
  for (const std::string& text : texts) {
    oskel::testing::on_bounded_stack(kStack, [&text] {
      auto r = parse_query(text);
      ASSERT_TRUE(r.has_value()) << text.substr(0, 40) << ": " << r.error().message();
      Statement copy = *r;
      EXPECT_EQ(copy, *r);
      EXPECT_FALSE(statement_debug(copy).empty());
      uint64_t counter = 0;
      Statement walked = std::move(copy).normalize().assign_parameter_ids(counter);
      EXPECT_EQ(walked.kind(), r->kind());
    });
  }
}

}  // namespace
}  // namespace oskel::queries
