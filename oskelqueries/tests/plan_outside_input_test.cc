// Query text is outside input: whatever it holds, planning answers with a plan or a user-facing
// error, never a stop, and a plan it accepts can be carried in its JSON form. Counts of `top` and
// `bottom`, directives that need a source or may come once, `fill` with further group keys, the
// deepest texts the parser admits, and generated texts.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "oskel/testing/namespace_test_objects.h"
#include "oskel/queries/plan/plan_block_json.h"
#include "oskel/queries/plan/planning.h"
#include "oskel/queries/uql/parse_query.h"
#include "oskel/runtime/capabilities/available_parallelism.h"
#include "oskel/runtime/capabilities/stored_procedure_metadata.h"
#include "oskel/std/panic.h"
#include "oskel/value/expr/json_form.h"
#include "oskel/value/expr/parser.h"
#include "oskel/testing/query_text_generator.h"

namespace oskel::queries {
namespace {

using runtime::testing::TestObject;

runtime::NamespaceHandle store() {
  runtime::NamespaceHandle ns = runtime::Namespace::create();
  EXPECT_TRUE(ns->register_object(std::make_shared<TestObject>("stream")));
  EXPECT_TRUE(ns->register_object(
      std::make_shared<TestObject>("sp_none", [](runtime::CapabilityRequest& r) {
        runtime::provide_stored_procedure_metadata(r, {0, 1});
      })));
  EXPECT_TRUE(
      ns->register_object(std::make_shared<TestObject>("pool", [](runtime::CapabilityRequest& r) {
        r.provide<runtime::AvailableParallelismMetadata>(
            [] { return runtime::AvailableParallelism{4}; });
      })));
  return ns;
}

// The outcome of planning `text`: "ok", the error's message, or "stop: " and the panic's message.
std::string plan_outcome(std::string_view text, PlannedQuery* planned = nullptr) {
  auto parsed = parse_query(text);
  if (!parsed) return "parse: " + parsed.error().message();
  try {
    auto r = plan(std::move(*parsed), store());
    if (!r) return r.error().message();
    if (planned != nullptr) *planned = std::move(*r);
    return "ok";
  } catch (const Panic& p) {
    return "stop: " + p.message();
  }
}

// Every block of every level reads back from its JSON form as it was written, and so does every
// expression of the inputs. Returns the first failure, or nothing.
std::string carried_in_json(const QueryPlan& plan) {
  for (const QueryPlan* level = &plan; level != nullptr;) {
    for (const Block& block : level->blocks) {
      auto read = block_from_json(block_to_json(block));
      if (!read) return read.error().message();
      if (!(*read == block)) return "a block read back differently";
    }
    std::vector<const Expression*> expressions;
    if (const auto* read = std::get_if<ReadInput>(&level->input)) {
      if (read->condition) expressions.push_back(&*read->condition);
      for (const Expression& e : read->projection) expressions.push_back(&e);
    }
    for (const Expression* e : expressions) {
      auto back = expr::deserialize_json(expr::to_json(*e));
      if (!back) return back.error().message();
      if (!(*back == *e)) return "an expression read back differently";
    }
    const auto* layer = std::get_if<LayerInput>(&level->input);
    level = layer != nullptr ? layer->plan.get() : nullptr;
  }
  return "";
}

TEST(PlanOutsideInput, InvariantsOfPlanningAreValidationErrors) {
  struct Case {
    std::string_view query;
    std::string_view outcome;
  };
  const Case cases[] = {
      // Directives that shape the read of a source, without one.
      {"select 1 for index('1a')",
       "`for index` may only be used on queries that read from a source"},
      {"select for index('1')", "`for index` may only be used on queries that read from a source"},
      {"select 1 + 2 for fragment('x')",
       "`for fragment` may only be used on queries that read from a source"},
      {"select 1 for no_cache, index('1')",
       "`for index` may only be used on queries that read from a source"},
      // One index restricts a read at most.
      {"select a from stream for index('1'), index('2')", "`for index` may only be given once"},
      {"delete from stream for index('1'), index('1f')", "`for index` may only be given once"},
      // Counts of top and bottom: whole numbers that fit 64 bits.
      {"select top(a, 1.5) from stream",
       "second argument to function `top` must be a whole number representable in 64 bits"},
      {"select top(a, -1) from stream",
       "second argument to function `top` must be a whole number representable in 64 bits"},
      {"select top(a, 99999999999999999999) from stream",
       "second argument to function `top` must be a whole number representable in 64 bits"},
      {"select b, bottom(a, 18446744073709551616) from stream group by b",
       "second argument to function `bottom` must be a whole number representable in 64 bits"},
      {"select bottom(a, 0.5) from stream",
       "second argument to function `bottom` must be a whole number representable in 64 bits"},
      {"select top(a, b) from stream", "second argument to function `top` must be a number"},
      // A filled grouping has the interval as its only key.
      {"select count(*) from stream group by interval(0, 10, timestamp(id())), b for fill(0, 100, "
       "0, 10)",
       "`fill()` can only be used in queries whose only group key is `interval(..)`"},
      // Accepted.
      {"select top(a, 2.0) from stream", "ok"},
      {"select top(a, 0) from stream", "ok"},
      {"select b, bottom(a, 18446744073709551615) from stream group by b", "ok"},
      {"select 1 for no_cache, fixed_now(5)", "ok"},
      {"select a from stream for index('1f|2')", "ok"},
      {"select count(*) from stream group by interval(0, 10, timestamp(id())) for fill(0, 100, 0, "
       "10)",
       "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_outcome(c.query), c.outcome) << c.query;
}

// What the parser admits, the JSON form carries: lambdas in a row (two levels each), calls
// (three), `let` bindings (four), nots, sums as high as trees may be, case-insensitive tests
// rewritten into three calls each, and constants put in place of parameters.
TEST(PlanOutsideInput, TheDeepestAdmittedPlansAreCarriedInJson) {
  auto deepest = [](auto&& text_of) {
    uint32_t n = expr::kMaxParseRecursion;
    while (n > 0 && !parse_query(text_of(n))) --n;
    EXPECT_GT(n, 0u);
    return text_of(n);
  };
  auto repeat = [](uint32_t n, std::string_view s) {
    std::string out;
    for (uint32_t i = 0; i < n; ++i) out += s;
    return out;
  };
  std::vector<std::string> queries;
  queries.push_back("select " + repeat(62, "|| ") + "1");
  queries.push_back(deepest([&](uint32_t n) { return "select " + repeat(n, "|| ") + "1"; }));
  queries.push_back(
      deepest([&](uint32_t n) { return "select " + repeat(n, "not ") + "a from stream"; }));
  queries.push_back(deepest([&](uint32_t n) {
    return "select a from stream where " + repeat(n, "length(") + "a" + std::string(n, ')') +
           " > 1";
  }));
  queries.push_back(deepest([&](uint32_t n) {
    std::string lets;
    for (uint32_t i = 0; i < n; ++i)
      lets += "let {v" + std::to_string(i) + ": " + repeat(i % 2, "-") + "1} in ";
    return "select " + lets + "v0 from stream";
  }));
  std::string sums = "a";
  for (uint32_t i = 0; i + 3 < expr::kMaxTreeHeight; ++i) sums += " + 1";
  queries.push_back("select " + sums + " from stream");
  queries.push_back("select count(*) from stream group by " + sums);
  queries.push_back(deepest([&](uint32_t n) {
    return "select a from stream where " + repeat(n, "ne_ci(") + "a" + repeat(n, ", 'x')") +
           " order by " + sums;
  }));
  queries.push_back(deepest([&](uint32_t n) {
    return "select a from stream where some([" + std::string(n, '[') + "1" + std::string(n, ']') +
           "], |v| " + repeat(n / 2, "length(") + "v" + std::string(n / 2, ')') + " = a)";
  }));
  for (const std::string& q : queries) {
    PlannedQuery planned;
    ASSERT_EQ(plan_outcome(q, &planned), "ok") << q.substr(0, 60);
    EXPECT_EQ(carried_in_json(planned.plan), "") << q.substr(0, 60);
  }
}

// Generated texts plan or fail with a message; the plans are carried in their JSON form.
TEST(PlanOutsideInput, GeneratedQueriesPlanOrFailWithAMessage) {
  testing::QueryTextGenerator generator(39);
  int planned_count = 0;
  for (int i = 0; i < 6000; ++i) {
    const std::string text = generator.next();
    PlannedQuery planned;
    const std::string outcome = plan_outcome(text, &planned);
    ASSERT_FALSE(outcome.starts_with("stop: ")) << text << "\n" << outcome;
    if (outcome != "ok") continue;
    ++planned_count;
    EXPECT_EQ(carried_in_json(planned.plan), "") << text;
  }
  EXPECT_GT(planned_count, 600);
}

}  // namespace
}  // namespace oskel::queries
