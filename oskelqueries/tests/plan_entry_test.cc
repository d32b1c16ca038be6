// The planning entry: explain and explain analyze, the whole-query directives, delete and exec
// plans, the optimizer's `immediate` rule, failures passed through unchanged, and chains of
// explains.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "oskel/testing/namespace_test_objects.h"
#include "oskel/queries/plan/explain.h"
#include "oskel/queries/plan/planning.h"
#include "oskel/queries/uql/parse_query.h"
#include "oskel/value/expr/parser.h"
#include "oskel/runtime/capabilities/available_parallelism.h"
#include "oskel/runtime/capabilities/stored_procedure_metadata.h"

namespace oskel::queries {
namespace {

using runtime::testing::TestObject;

std::shared_ptr<TestObject> procedure(std::string name, uint64_t arity, uint64_t columns) {
  return std::make_shared<TestObject>(
      std::move(name), [arity, columns](runtime::CapabilityRequest& r) {
        runtime::provide_stored_procedure_metadata(r, {arity, columns});
      });
}

std::shared_ptr<TestObject> pool(uint64_t parallelism) {
  return std::make_shared<TestObject>("pool", [parallelism](runtime::CapabilityRequest& r) {
    r.provide<runtime::AvailableParallelismMetadata>(
        [parallelism] { return runtime::AvailableParallelism{parallelism}; });
  });
}

// A namespace with a source, two procedures and, when asked, a thread pool of that parallelism.
runtime::NamespaceHandle store(std::optional<uint64_t> parallelism = 4) {
  runtime::NamespaceHandle ns = runtime::Namespace::create();
  EXPECT_TRUE(ns->register_object(std::make_shared<TestObject>("stream")));
  EXPECT_TRUE(ns->register_object(procedure("sp_none", 0, 0)));
  EXPECT_TRUE(ns->register_object(procedure("sp_two", 1, 2)));
  if (parallelism) {
    EXPECT_TRUE(ns->register_object(pool(*parallelism)));
  }
  return ns;
}

Result<PlannedQuery> plan_text(std::string_view text, std::optional<uint64_t> parallelism = 4) {
  auto parsed = parse_query(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error().message());
  if (!parsed) return fail(Error::generic("parse"));
  return plan(std::move(*parsed), store(parallelism));
}

// The level that holds the query's source: with a pool, the optimizer puts a level that
// computes the final result above a read or delete.
const QueryPlan& work_level(const QueryPlan& p) {
  const QueryPlan* level = &p;
  while (const auto* layer = std::get_if<LayerInput>(&level->input)) level = layer->plan.get();
  return *level;
}

// The text in the single column of an explain answer.
std::string answer_text(const QueryPlan& p) {
  EXPECT_TRUE(std::holds_alternative<NoSourceInput>(p.input));
  EXPECT_EQ(p.blocks.size(), 1u);
  const auto& columns = p.blocks.front().as<TransformBlock>().columns;
  EXPECT_EQ(columns.size(), 1u);
  return columns.front().as<expr::Constant>().as_str();
}

TEST(PlanningEntry, ExplainAnswersWithTheText) {
  auto r = plan_text("explain select 1 for fixed_now(5)");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(answer_text(r->plan), "(transform)\ncolumns: [1]\n(scalar)\n");
  EXPECT_EQ(r->mode, ExecutionMode::Normal);
  EXPECT_EQ(r->fixed_now, std::nullopt);
  EXPECT_FALSE(r->plan.analyze);
  EXPECT_EQ(r->plan.placement, std::nullopt);

  // An explain of an explain shows the inner answer's plan.
  auto twice = plan_text("explain explain select 1");
  ASSERT_TRUE(twice);
  EXPECT_EQ(answer_text(twice->plan),
            explain_text(explain_result_plan(plan_text("select 1")->plan)));
}

TEST(PlanningEntry, ExplainAnalyzeAndRemoteModes) {
  auto analyze = plan_text("explain analyze select a from stream for remote");
  ASSERT_TRUE(analyze) << analyze.error().message();
  EXPECT_EQ(analyze->mode, ExecutionMode::ExplainAnalyze);
  EXPECT_TRUE(analyze->plan.analyze);
  EXPECT_TRUE(std::holds_alternative<ReadInput>(work_level(analyze->plan).input));

  auto remote = plan_text("select a from stream for remote, remote");
  ASSERT_TRUE(remote) << remote.error().message();
  EXPECT_EQ(remote->mode, ExecutionMode::Remote);
  EXPECT_FALSE(remote->plan.analyze);
  EXPECT_TRUE(std::get<ReadInput>(work_level(remote->plan).input).directives.empty());

  auto normal = plan_text("select a from stream");
  ASSERT_TRUE(normal);
  EXPECT_EQ(normal->mode, ExecutionMode::Normal);
}

TEST(PlanningEntry, QueryDirectivesAndOptions) {
  struct Case {
    std::string_view query;
    std::optional<uint64_t> parallelism;
    QueryOptions options;
    std::optional<uint64_t> fixed_now;
  };
  const std::vector<Case> cases = {
      {"select a from stream", 4, {}, std::nullopt},
      {"select a from stream for fixed_now(10), fixed_now(20)", 4, {}, 20},
      {"select a from stream for immediate, immediate",
       4,
       {true, false, false, false},
       std::nullopt},
      {"select a from stream for background, initial, no_cache",
       4,
       {false, true, true, true},
       std::nullopt},
      {"delete from stream for no_cache, fixed_now(3)", 4, {false, false, false, true}, 3},
      // Without a pool, or with a pool of one thread, the query runs immediately.
      {"select a from stream", std::nullopt, {true, false, false, false}, std::nullopt},
      {"select a from stream", 1, {true, false, false, false}, std::nullopt},
      {"select a from stream", 2, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = plan_text(c.query, c.parallelism);
    ASSERT_TRUE(r) << c.query << ": " << r.error().message();
    EXPECT_EQ(r->plan.options, c.options) << c.query;
    EXPECT_EQ(r->fixed_now, c.fixed_now) << c.query;
  }
}

TEST(PlanningEntry, DeleteAndExecPlans) {
  auto del = plan_text("delete from stream where a > 1 for fill(0, 10, 0, 5), bookmark(3)");
  ASSERT_TRUE(del) << del.error().message();
  EXPECT_TRUE(work_level(del->plan).blocks.empty());
  EXPECT_EQ(explain_text(work_level(del->plan)),
            "(delete records)\nsource id: stream\nbounds: ..\ncondition: a > 1\ncondition source "
            "columns: full value\n"
            "bookmark: 3\n");

  auto none = plan_text("exec sp_none()");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(std::get<ExecInput>(none->plan.input).output_cols, 0u);
  auto two = plan_text("exec sp_two(1 + 2)");
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(explain_text(two->plan),
            "(execute procedure)\nprocedure id: sp_two\narguments: [1 + 2]\n");
  EXPECT_EQ(std::get<ExecInput>(two->plan.input).output_cols, 2u);
}

TEST(PlanningEntry, FailuresPassThroughUnchanged) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"select * from nosuch", "the `nosuch` object does not support `select *` syntax"},
      {"exec nosuch()", "the procedure `nosuch` does not exist"},
      {"select a from stream having a > 1",
       "a `having` clause can only appear in aggregate queries"},
      {"explain select a from stream having a > 1",
       "a `having` clause can only appear in aggregate queries"},
      {"select a from stream for bookmark(0)",
       "the argument to `bookmark` must be a numeric value"},
  };
  for (const auto& [query, message] : cases) {
    auto r = plan_text(query);
    ASSERT_FALSE(r) << query;
    EXPECT_EQ(r.error().message(), message) << query;
  }
}

TEST(PlanningEntry, ChainsOfExplains) {
  // Each level quotes the one below, so the text doubles its quotes per level; a chain of a few
  // levels shows the loop keeps every level, and the answer of n explains is the explain text of
  // the answer of n - 1.
  std::string query = "select 'q'";
  std::string expected = plan_text(query) ? explain_text(plan_text(query)->plan) : "";
  for (int level = 1; level <= 6; ++level) {
    query = "explain " + query;
    auto r = plan_text(query);
    ASSERT_TRUE(r) << level;
    std::string text = answer_text(r->plan);
    EXPECT_EQ(text, expected) << level;
    expected = explain_text(r->plan);
  }
}

TEST(PlanningEntry, LongChainsOfExplainsAreRefusedBeforeTheirTextExplodes) {
  // The grammar accepts a few hundred explains, but the answer doubles per level: 60 levels of a
  // short query would need about 2^60 bytes. The chain is refused once its text passes the bound,
  // with the message of any statement nested too deeply, and the memory used stays near it.
  std::string query = "select 'q'";
  for (int level = 0; level < 60; ++level) query = "explain " + query;
  auto r = plan_text(query);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "maximum expression complexity reached");
  // Short chains still answer.
  EXPECT_TRUE(plan_text("explain explain explain " + std::string("select 'q'")));
}

TEST(PlanningEntry, TheDeepestAcceptedQueriesPlanAndExplain) {
  // Nested expressions as deep as the parser accepts, in every clause planning rewrites, planned
  // and explained: every walk of planning and rendering has to reach the bottom and come back.
  auto nested = [](size_t depth, std::string_view inner) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += "(1 + ";
    text += inner;
    text.append(depth, ')');
    return text;
  };
  size_t depth = expr::kMaxParseRecursion;
  while (depth > 0 && !parse_query("explain select " + nested(depth, "a") + " from stream"))
    --depth;
  ASSERT_GT(depth, expr::kMaxParseRecursion / 2);
  const std::string deep_a = nested(depth - 2, "a");
  const std::string deep_b = nested(depth - 2, "b");
  const std::vector<std::string> queries = {
      "explain select " + deep_a + " from stream where " + deep_b + " > 1 order by " + deep_b +
          " limit 3",
      "explain select " + deep_a + ", count(" + deep_b + ") from stream group by " + deep_a +
          " having count(" + deep_b + ") > 1",
      "explain select unnest(" + deep_a + ") from stream lateral unnest(" + deep_a +
          ") where unnest(" + deep_a + ") > " + deep_b,
      "explain delete from stream where " + deep_a + " > 1",
  };
  for (const std::string& q : queries) {
    auto r = plan_text(q);
    ASSERT_TRUE(r) << q.substr(0, 60) << ": " << r.error().message();
    EXPECT_NE(answer_text(r->plan).find(deep_a.substr(0, 40)), std::string::npos);
  }
  auto exec = plan_text("explain exec sp_two(" + nested(depth - 2, "2") + ")");
  ASSERT_TRUE(exec) << exec.error().message();
  // The outermost sum needs no parentheses of its own.
  EXPECT_TRUE(answer_text(exec->plan).ends_with("1 + 2" + std::string(depth - 3, ')') + "]\n"));
}

}  // namespace
}  // namespace oskel::queries
