// The walk of "optimize expressions" over a plan: every expression of every block kind (group
// operations included), the read's condition and projection, procedure arguments and nested
// levels are optimised; blocks without expressions, absent conditions and everything else are
// carried over as they were.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "optimizer_test_support.h"
#include "oskel/queries/optimizer/passes.h"
#include "oskel/value/expr/optimizer/optimize.h"

namespace oskel::queries {
namespace {

using namespace testing;

// An expression the optimizer rewrites (a list literal compared with a column), and its
// optimised form.
Expression raw(uint64_t column = 0) {
  // The column is a parameter so that the slots of a block can get different numbers. An
  // expression that ended up in the wrong slot would then show in the comparison.
  return parse("col(" + std::to_string(column) + ") = [1, 2]");
}
// The expected form comes from the optimizer itself, so these tests check where the walk goes and
// not what a rewrite looks like.
Expression optimised(uint64_t column = 0) { return expr::optimize_expression_tree(raw(column)); }

QueryPlan run(QueryPlan p) {
  // The namespace is empty, so the results come from the plan alone; the source "stream" used
  // below is registered nowhere.
  runtime::NamespaceHandle ns = runtime::Namespace::create();
  return optimize_expressions_pass().rewrite(std::move(p), *ns);
}

SortKey key(Expression e) { return SortKey{std::move(e), SortDirection::Descending}; }

TEST(OptimizeExpressionsWalk, EveryBlockKind) {
  // If the two forms were equal, the cases below would pass even for a walk that did nothing,
  // hence an assertion that ends the test.
  ASSERT_NE(raw(), optimised());  // the walk's effect is visible
  // Each block built twice: over the raw expressions (the input) and the optimised ones.
  struct Case {
    const char* label;
    // One maker builds both the input and the expected block, so the two differ in nothing but
    // their expressions. The lambdas capture nothing and so convert to this pointer type. A
    // default argument is lost when calling through a pointer, which is why the makers pass a
    // column explicitly.
    Block (*make)(Expression (*)(uint64_t));
  };
  const Case cases[] = {
      {"filter",
       [](Expression (*e)(uint64_t)) {
         return Block(FilterBlock{2, e(0)});
       }},
      {"transform",
       [](Expression (*e)(uint64_t)) {
         return Block(TransformBlock{{e(0), e(1)}});
       }},
      {"sort",
       [](Expression (*e)(uint64_t)) {
         return Block(SortBlock{2, {key(e(0)), key(e(1))}, 3});
       }},
      {"reducer",
       [](Expression (*e)(uint64_t)) {
         return Block(
             ReducerBlock{{Reduction{{e(0), e(1)}, ReductionOperation::Kind::Percentile}}});
       }},
      {"short-circuiting reducer",
       [](Expression (*e)(uint64_t)) {
         return Block(ShortCircuitingReducerBlock{{Reduction{
             {e(0)}, ReductionOperation::short_circuiting(ShortCircuitingOperation::All)}}});
       }},
      {"distinct",
       [](Expression (*e)(uint64_t)) {
         return Block(DistinctBlock{2, {e(0), e(1)}});
       }},
      {"grouping over a reducer",
       [](Expression (*e)(uint64_t)) {
         // The group is a block inside a block, so the walk has to descend into it as well as go
         // through the key.
         return Block(GroupingBlock{
             {e(0)}, Block(ReducerBlock{{Reduction{{e(1)}, ReductionOperation::Kind::Sum}}})});
       }},
      {"grouping over a filter",
       [](Expression (*e)(uint64_t)) {
         return Block(GroupingBlock{{e(0)}, Block(FilterBlock{1, e(1)})});
       }},
      {"windowed grouping",
       [](Expression (*e)(uint64_t)) {
         // Expressions sit in three places here, numbered 0 to 2: the leading one, the further key
         // and the group's transform.
         return Block(WindowedGroupingBlock{e(0), {e(1)}, Block(TransformBlock{{e(2)}})});
       }},
      {"windowed sort",
       [](Expression (*e)(uint64_t)) {
         return Block(WindowedSortBlock{2, e(0), {key(e(1))}, std::nullopt});
       }},
      {"unnest",
       [](Expression (*e)(uint64_t)) {
         return Block(UnnestBlock{2, e(0)});
       }},
      {"grouped limit",
       [](Expression (*e)(uint64_t)) {
         return Block(GroupedLimitBlock{{e(0)}, {e(1), e(2)}, 4, SortDirection::Descending});
       }},
  };
  for (const Case& c : cases) {
    QueryPlan in = level(NoSourceInput{}, {c.make(raw), LimitBlock{1, 2}});
    // The limit after the block under test holds no expressions and has to come out unchanged and
    // still in second place.
    QueryPlan want = level(NoSourceInput{}, {c.make(optimised), LimitBlock{1, 2}});
    EXPECT_EQ(run(std::move(in)), want) << c.label;
  }
}

TEST(OptimizeExpressionsWalk, BlocksWithoutExpressionsAndAbsentConditionsStayAsTheyWere) {
  QueryPlan plain = level(
      NoSourceInput{},
      {LimitBlock{1, 5}, ReverseBlock{1}, MemoizeBlock{1, "k"},
       FillBlock{TimestampRange{1, 9}, 0, 2, {}},
       WindowedFillBlock{TimestampRange{1, std::nullopt}, 0, 2, {}, SortDirection::Descending}});
  // `run` takes its plan by value, so `plain` is still intact for the comparison.
  EXPECT_EQ(run(plain), plain);

  ReadInput r;
  r.source = "stream";
  r.projection = {raw(0), parse("a")};
  QueryPlan read = run(level(r));
  const ReadInput& out = std::get<ReadInput>(read.input);
  EXPECT_FALSE(out.condition.has_value());
  EXPECT_EQ(out.projection[0], optimised(0));
  EXPECT_EQ(out.projection[1], parse("a"));

  DeleteInput d;
  d.source = "stream";
  QueryPlan deleting = run(level(d));
  EXPECT_FALSE(std::get<DeleteInput>(deleting.input).condition.has_value());
}

TEST(OptimizeExpressionsWalk, NestedLevelsAndProcedureArgumentsAsThoroughlyAsTheOuterLevel) {
  ReadInput r;
  r.source = "stream";
  r.condition = raw(0);
  QueryPlan inner = level(
      r, {GroupingBlock{
             {raw(0)}, Block(ReducerBlock{{Reduction{{raw(1)}, ReductionOperation::Kind::Max}}})}});
  // The level in the middle is given no blocks, so the walk reaches the innermost read only by
  // following the input through it.
  QueryPlan outer = run(nested(nested(std::move(inner)), {FilterBlock{1, raw(0)}}));
  EXPECT_EQ(outer.blocks[0].as<FilterBlock>().condition, optimised(0));
  // These references point into `outer`, which has to outlive them.
  const QueryPlan& middle = *std::get<LayerInput>(outer.input).plan;
  const QueryPlan& innermost = *std::get<LayerInput>(middle.input).plan;
  EXPECT_EQ(*std::get<ReadInput>(innermost.input).condition, optimised(0));
  const GroupingBlock& g = innermost.blocks[0].as<GroupingBlock>();
  EXPECT_EQ(g.key[0], optimised(0));
  EXPECT_EQ(g.group->as<ReducerBlock>().reductions[0].arguments[0], optimised(1));

  // The constant 1 has nothing to rewrite and comes back as it was, next to an argument that is
  // rewritten.
  QueryPlan exec = run(level(ExecInput{"sp", {raw(0), parse("1")}, 0}));
  EXPECT_EQ(std::get<ExecInput>(exec.input).arguments[0], optimised(0));
  EXPECT_EQ(std::get<ExecInput>(exec.input).arguments[1], parse("1"));
}

}  // namespace
}  // namespace oskel::queries
