// The explain text at its edges: a plan of nothing but its scalar input, a sort limit of zero, a
// group operation other than a reducer written as an indented section, and a pass recorded
// twice listed twice.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/queries/plan/explain.h"
#include "oskel/queries/plan/planning.h"
#include "oskel/queries/uql/parse_query.h"
#include "oskel/testing/namespace_test_objects.h"

namespace oskel::queries {
namespace {

Expression col(uint64_t i) { return Expression::variable(expr::Variable::column(i)); }

QueryPlan scalar_plan(std::vector<Block> blocks) {
  QueryPlan p;
  p.input = NoSourceInput{};
  for (Block& b : blocks) p.blocks.push_back(std::move(b));
  return p;
}

TEST(ExplainEdgeCases, Texts) {
  struct Case {
    const char* label;
    QueryPlan plan;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"no blocks over the scalar input", scalar_plan({}), "(scalar)\n"});
  cases.push_back({"a sort limit of zero is written",
                   scalar_plan({SortBlock{1, {SortKey{col(0)}}, 0}}),
                   "(sort)\nkey: [col(0) asc]\nlimit: 0\n(scalar)\n"});
  cases.push_back({"a windowed sort limit of zero is written",
                   scalar_plan({WindowedSortBlock{1, col(0), {}, 0}}),
                   "(windowed sort)\nwindowed key: col(0)\nother key: []\nlimit: 0\n(scalar)\n"});
  cases.push_back(
      {"a grouping over a distinct",
       scalar_plan({GroupingBlock{{col(0)}, Block(DistinctBlock{1, {col(1), col(2)}})}}),
       "(grouping)\nkey: [col(0)]\ngroup:\n    (distinct)\n    on: [col(1), col(2)]\n(scalar)\n"});
  cases.push_back(
      {"a windowed grouping over a transform",
       scalar_plan({WindowedGroupingBlock{col(0), {}, Block(TransformBlock{{col(1)}})}}),
       "(windowed grouping)\nwindowed key: col(0)\nother keys: []\ngroup:\n    (transform)\n"
       "    columns: [col(1)]\n(scalar)\n"});
  {
    QueryPlan p = scalar_plan({});
    p.applied_passes = {"push filter down", "optimize expressions", "push filter down"};
    cases.push_back({"a pass that changed the plan twice is listed twice", std::move(p),
                     "(scalar)\n\napplied optimizations:\n - push filter down\n - optimize "
                     "expressions\n - push filter down\n"});
  }
  for (Case& c : cases) EXPECT_EQ(explain_text(c.plan), c.text) << c.label;
}

Result<PlannedQuery> planned(std::string_view query) {
  runtime::NamespaceHandle ns = runtime::Namespace::create();
  EXPECT_TRUE(ns->register_object(std::make_shared<runtime::testing::TestObject>("stream")));
  auto parsed = parse_query(query);
  EXPECT_TRUE(parsed) << query;
  if (!parsed) return fail(Error::generic("unparsed"));
  return plan(std::move(*parsed), std::move(ns));
}

// An explain plans its statement as a run would and answers one text column over the scalar
// input; a statement that fails to plan fails its explain with the same error.
TEST(ExplainEdgeCases, TheExplainPlanAndItsFailures) {
  auto explained = planned("explain select 1");
  ASSERT_TRUE(explained) << explained.error().message();
  const QueryPlan& p = explained->plan;
  EXPECT_TRUE(std::holds_alternative<NoSourceInput>(p.input));
  EXPECT_TRUE(p.applied_passes.empty());
  ASSERT_EQ(p.blocks.size(), 1u);
  const auto& columns = p.blocks.front().as<TransformBlock>().columns;
  ASSERT_EQ(columns.size(), 1u);
  EXPECT_EQ(columns.front().as<expr::Constant>().as_str(), "(transform)\ncolumns: [1]\n(scalar)\n");

  for (std::string_view query :
       {"select a from stream for nocache", "select a from stream limit 1.5",
        "select a from stream for index('1 & 2')"}) {
    auto inner = planned(query);
    ASSERT_FALSE(inner) << query;
    auto outer = planned("explain " + std::string(query));
    ASSERT_FALSE(outer) << query;
    EXPECT_EQ(outer.error().message(), inner.error().message()) << query;
  }
}

}  // namespace
}  // namespace oskel::queries
