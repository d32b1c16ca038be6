// Narrowing the rows of a level: columns that nothing after them uses are dropped, and constant
// read columns are written into the blocks that use them. Seen through whole statements (the
// explain text planned with `initial` and without it, and the passes it lists as applied) and
// through the two rewrites on hand-built levels, each result verified.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oskel/testing/namespace_test_objects.h"
#include "optimizer_test_support.h"
#include "oskel/queries/optimizer/column_passes.h"
#include "oskel/queries/optimizer/optimizer_passes.h"
#include "oskel/queries/optimizer/verify_plan.h"
#include "oskel/queries/plan/planning.h"
#include "oskel/queries/uql/parse_query.h"
#include "oskel/runtime/capabilities/available_parallelism.h"
#include "oskel/runtime/capabilities/flags.h"
#include "oskel/std/panic.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"

namespace oskel::queries {
namespace {

using namespace testing;

using expr::Constant;
using K = ReductionOperation::Kind;

// "ranged" scans in either direction, "plain" answers no metadata; "pool" reports a parallelism
// of 4.
runtime::NamespaceHandle store() {
  runtime::NamespaceHandle ns = runtime::Namespace::create();
  EXPECT_TRUE(ns->register_object(
      std::make_shared<runtime::testing::TestObject>("ranged", [](runtime::CapabilityRequest& r) {
        // The golden statement over "ranged" relies on this metadata: its `id() desc` sort becomes
        // `scan direction: backwards`, which leaves the id and `b` columns unused for the pruning.
        runtime::provide_id_range_aware_reader_metadata(r);
        runtime::provide_sort_direction_aware_reader_metadata(r);
      })));
  EXPECT_TRUE(ns->register_object(std::make_shared<runtime::testing::TestObject>("plain")));
  EXPECT_TRUE(ns->register_object(
      std::make_shared<runtime::testing::TestObject>("pool", [](runtime::CapabilityRequest& r) {
        r.provide<runtime::AvailableParallelismMetadata>(
            [] { return runtime::AvailableParallelism{4}; });
      })));
  return ns;
}

// The length of the projection is the width of the rows the level starts with. Blocks put over it
// record that width, so two entries go with `FilterBlock{2, ...}`, except where a mismatch is the
// case under test.
ReadInput read(std::vector<std::string_view> projection) {
  ReadInput r;
  r.source = "plain";
  r.projection = exprs(std::move(projection));
  return r;
}

// `verify_plan` reports a broken plan by panicking. Catching the panic turns it into a failed
// expectation with the label and the message, so the remaining cases of a table still run. The
// error is read only when `r` is false, as there is none otherwise.
void expect_verifies(const QueryPlan& p, std::string_view label) {
  auto r = catch_panic([&] { return verify_plan(p); });
  EXPECT_TRUE(r) << label << ": " << (r ? "" : r.error().message());
}

// Addresses are compared, so positions 2 and 23 must hold the very same object. Position 2 comes
// before 3: constants are propagated into blocks that pruning has already narrowed. The later run
// can drop a column that the passes in between left unused.
TEST(OptimizerColumnPasses, BothRunsOfPruningAreOneObjectAndEachPassHasItsPlace) {
  EXPECT_EQ(OPTIMIZER_PASSES[2], &drop_unreferenced_columns_pass());
  EXPECT_EQ(OPTIMIZER_PASSES[23], &drop_unreferenced_columns_pass());
  EXPECT_EQ(OPTIMIZER_PASSES[3], &propagate_constant_columns_pass());
  // Explain prints these names under `applied optimizations:`, so changing one also changes the
  // golden texts below.
  EXPECT_EQ(drop_unreferenced_columns_pass().name(), "drop unreferenced columns");
  EXPECT_EQ(propagate_constant_columns_pass().name(), "propagate constant columns");
}

// The plan texts list the blocks from last to first, so rows flow from the records at the bottom
// to the top. In the first statement the grouping puts out a, b and the count as columns 0, 1 and
// 2. The filter needs 2 and the transform needs 0, so the new transform keeps [0, 2] and the
// filter's col(2) becomes col(1).
TEST(OptimizerColumnPasses, GoldenPruningPlans) {
  // Each entry holds the statement, its plan for `initial` and its plan after the passes. In the
  // "ranged" entry the projection shrinks from [a, id(), b] to [a, id()] and then to [a]. The sort
  // disappears, but its limit of 10 has to survive as a block of its own.
  expect_goldens(
      store,
      {
          // The grouping's second key is not used after it: a narrowing transform goes in front of
          // the filter, which is renumbered. The constant the count counts leaves the read.
          {"select a from plain group by a, b having count(*) > 1",
           "(transform)\n"
           "columns: [col(0)]\n"
           "(filter)\n"
           "condition: col(2) > 1\n"
           "(grouping)\n"
           "key: [col(0), col(1)]\n"
           "group: reduce\n"
           "operations: [count(col(2))]\n"
           "(records)\n"
           "source id: plain\n"
           "bounds: ..\n"
           "projection: [a, b, true]\n"
           "projection source: full value\n",
           "(receive)\n"
           "    (send)\n"
           "    (transform)\n"
           "    columns: [col(0)]\n"
           "    (filter)\n"
           "    condition: col(1) > 1\n"
           "    (transform)\n"
           "    columns: [col(0), col(2)]\n"
           "    (grouping)\n"
           "    key: [col(0), col(1)]\n"
           "    group: reduce\n"
           "    operations: [count(true)]\n"
           "    (records)\n"
           "    source id: plain\n"
           "    bounds: ..\n"
           "    projection: [a, b]\n"
           "    projection source: full value\n"
           "\n"
           "applied optimizations:\n"
           " - drop unreferenced columns\n"
           " - propagate constant columns\n"
           " - asynchronously compute the final result\n"},
          // Once the id sort is the read's direction, the id and the further key are unused: each
          // run of the pass drops one trailing projection column, so it is listed twice.
          {"select a from ranged order by id() desc, b limit 10",
           "(transform)\n"
           "columns: [col(0)]\n"
           "(sort)\n"
           "key: [col(1) desc, col(2) asc]\n"
           "limit: 10\n"
           "(records)\n"
           "source id: ranged\n"
           "bounds: ..\n"
           "projection: [a, id(), b]\n"
           "projection source: full value\n",
           "(receive)\n"
           "    (send)\n"
           "    (limit)\n"
           "    limit: 10\n"
           "    (transform)\n"
           "    columns: [col(0)]\n"
           "    (records)\n"
           "    source id: ranged\n"
           "    bounds: ..\n"
           "    scan direction: backwards\n"
           "    projection: [a]\n"
           "    projection source: full value\n"
           "\n"
           "applied optimizations:\n"
           " - convert `id()`-derived ordering to producer scan direction\n"
           " - drop unreferenced columns\n"
           " - drop identity transforms\n"
           " - drop unreferenced columns\n"
           " - asynchronously compute the final result\n"},
          // Every column is used by the sort or the transform: nothing to drop.
          {"select a from plain order by b",
           "(transform)\n"
           "columns: [col(0)]\n"
           "(sort)\n"
           "key: [col(1) asc]\n"
           "(records)\n"
           "source id: plain\n"
           "bounds: ..\n"
           "projection: [a, b]\n"
           "projection source: full value\n",
           "(receive)\n"
           "    (send)\n"
           "    (transform)\n"
           "    columns: [col(0)]\n"
           "    (sort)\n"
           "    key: [col(1) asc]\n"
           "    (records)\n"
           "    source id: plain\n"
           "    bounds: ..\n"
           "    projection: [a, b]\n"
           "    projection source: full value\n"
           "\n"
           "applied optimizations:\n"
           " - asynchronously compute the final result\n"},
      });
}

// In the unnest statement the rows before the sort are xs, 'k', a and the element, columns 0 to 3.
// Pruning leaves xs behind with a transform of [1, 2, 3]. When 'k' then leaves the read, a moves
// from 2 to 1 and the element from 3 to 2, which gives ['k', col(1), col(2)]. The sort and the
// last transform read that transform's output, so the second pass does not renumber them.
TEST(OptimizerColumnPasses, GoldenConstantColumnPlans) {
  // In the grouping statement a moves from col(1) to col(0) inside the grouping, while the
  // transform after it keeps col(2): that is the count, third in the grouping's output after two
  // keys. In the last statement no block makes new columns, so taking 'k' out of the read would
  // take it out of the answer.
  expect_goldens(
      store,
      {
          {"select sum(1) from plain",
           "(reduce)\n"
           "operations: [sum(col(0))]\n"
           "(records)\n"
           "source id: plain\n"
           "bounds: ..\n"
           "projection: [1]\n"
           "projection source: full value\n",
           "(receive)\n"
           "    (send)\n"
           "    (reduce)\n"
           "    operations: [sum(1)]\n"
           "    (records)\n"
           "    source id: plain\n"
           "    bounds: ..\n"
           "    projection: []\n"
           "    projection source: full value\n"
           "\n"
           "applied optimizations:\n"
           " - propagate constant columns\n"
           " - asynchronously compute the final result\n"},
          // A constant grouping key; the transform after the grouping reads the grouping's columns.
          {"select 'x', count(*) from plain group by 'x', a",
           "(transform)\n"
           "columns: [col(0), col(2)]\n"
           "(grouping)\n"
           "key: [col(0), col(1)]\n"
           "group: reduce\n"
           "operations: [count(col(2))]\n"
           "(records)\n"
           "source id: plain\n"
           "bounds: ..\n"
           "projection: ['x', a, true]\n"
           "projection source: full value\n",
           "(receive)\n"
           "    (send)\n"
           "    (transform)\n"
           "    columns: [col(0), col(2)]\n"
           "    (grouping)\n"
           "    key: ['x', col(0)]\n"
           "    group: reduce\n"
           "    operations: [count(true)]\n"
           "    (records)\n"
           "    source id: plain\n"
           "    bounds: ..\n"
           "    projection: [a]\n"
           "    projection source: full value\n"
           "\n"
           "applied optimizations:\n"
           " - propagate constant columns\n"
           " - asynchronously compute the final result\n"},
          // Past an unnest, whose element column moves down; the narrowing transform the first pass
          // put in front of the sort is the block that receives the constant.
          {"select unnest(xs), 'k', a from plain lateral unnest(xs) order by a limit 3",
           "(transform)\n"
           "columns: [col(3), col(1), col(2)]\n"
           "(sort)\n"
           "key: [col(2) asc]\n"
           "limit: 3\n"
           "(unnest)\n"
           "elements: col(0)\n"
           "(records)\n"
           "source id: plain\n"
           "bounds: ..\n"
           "projection: [xs, 'k', a]\n"
           "projection source: full value\n",
           "(receive)\n"
           "    (send)\n"
           "    (transform)\n"
           "    columns: [col(2), col(0), col(1)]\n"
           "    (sort)\n"
           "    key: [col(1) asc]\n"
           "    limit: 3\n"
           "    (transform)\n"
           "    columns: ['k', col(1), col(2)]\n"
           "    (unnest)\n"
           "    elements: col(0)\n"
           "    (records)\n"
           "    source id: plain\n"
           "    bounds: ..\n"
           "    projection: [xs, a]\n"
           "    projection source: full value\n"
           "\n"
           "applied optimizations:\n"
           " - drop unreferenced columns\n"
           " - propagate constant columns\n"
           " - asynchronously compute the final result\n"},
          // Only a sort and a limit: the level's output is the read's own columns, constant or not.
          {"select a, 'k' from plain order by a limit 2",
           "(sort)\n"
           "key: [col(0) asc]\n"
           "limit: 2\n"
           "(records)\n"
           "source id: plain\n"
           "bounds: ..\n"
           "projection: [a, 'k']\n"
           "projection source: full value\n",
           "(receive)\n"
           "    (send)\n"
           "    (sort)\n"
           "    key: [col(0) asc]\n"
           "    limit: 2\n"
           "    (records)\n"
           "    source id: plain\n"
           "    bounds: ..\n"
           "    projection: [a, 'k']\n"
           "    projection source: full value\n"
           "\n"
           "applied optimizations:\n"
           " - asynchronously compute the final result\n"},
      });
}

TEST(OptimizerColumnPasses, NarrowingTransformsTravelTowardsTheProducer) {
  const Block t02 = TransformBlock{{col(0), col(2)}};
  // This is what `t02` turns into at its old place once the narrowing happens further forward: the
  // two columns arrive already narrowed and are passed on in order.
  const Block id2 = TransformBlock{{col(0), col(1)}};
  struct Case {
    const char* label;
    std::vector<Block> blocks;  // over a procedure of four columns
    std::vector<Block> out;     // empty: unchanged
  };
  // In the second case the filter step leaves `t02` right behind the sort. The sort also needs
  // column 3, so the transform that crosses it keeps [0, 2, 3], the key col(3) becomes col(2), and
  // the transform behind the sort drops the key column again. In the third case columns 3 and 1
  // are kept in ascending order as [1, 3], so col(3) + col(1) turns into col(1) + col(0).
  const std::vector<Case> cases = {
      {"a filter then a transform",
       {FilterBlock{4, parse("col(2) > 1")}, t02},
       {t02, FilterBlock{2, parse("col(1) > 1")}, id2}},
      {"across a sort before the filter, keeping the sort's column",
       {SortBlock{4, {SortKey{col(3)}}, std::nullopt}, FilterBlock{4, parse("col(2) > 1")}, t02},
       {TransformBlock{{col(0), col(2), col(3)}}, SortBlock{3, {SortKey{col(2)}}, std::nullopt},
        id2, FilterBlock{2, parse("col(1) > 1")}, id2}},
      {"a distinct, a windowed sort, a limit and a reversal all pass columns on",
       {DistinctBlock{4, {col(1)}}, WindowedSortBlock{4, col(3), {}, 2}, LimitBlock{4, 9},
        ReverseBlock{4}, TransformBlock{{parse("col(3) + col(1)")}}},
       // Each step leaves the renumbered narrowing behind; the identities go in a later pass.
       {TransformBlock{{col(1), col(3)}}, DistinctBlock{2, {col(0)}}, id2,
        WindowedSortBlock{2, col(1), {}, 2}, id2, LimitBlock{2, 9}, id2, ReverseBlock{2},
        TransformBlock{{parse("col(1) + col(0)")}}}},
      {"constants after a limit keep no column",
       {LimitBlock{4, 5}, TransformBlock{exprs({"'k'"})}},
       {TransformBlock{}, LimitBlock{0, 5}, TransformBlock{exprs({"'k'"})}}},
      {"a transform that uses every column",
       {FilterBlock{4, parse("col(2) > 1")}, TransformBlock{{col(3), col(1), col(0)}}},
       {}},
      {"after a transform", {TransformBlock{{col(0), col(1), col(2), col(3)}}, t02}, {}},
      {"after a reducer",
       {ReducerBlock{{red(K::Count, {"col(0)"}), red(K::Sum, {"col(1)"})}},
        TransformBlock{{col(1)}}},
       {}},
      {"after a grouping",
       {GroupingBlock{{col(0), col(1)}, Block(ReducerBlock{})}, TransformBlock{{col(1)}}},
       {}},
      {"a filter last", {FilterBlock{4, parse("col(2) > 1")}}, {}},
      // Broken plans are the verification's to report; the pass leaves them alone.
      {"a reference past the row", {FilterBlock{4, parse("col(7) > 1")}, t02}, {}},
  };
  for (const Case& c : cases) {
    // An unused last column of a read would be dropped by the same pass, while a procedure keeps
    // its column count. Using a procedure limits the expected results to the moving transforms.
    const QueryPlan in = level(ExecInput{"sp", {}, 4}, c.blocks);
    QueryPlan out = drop_unreferenced_columns(in);
    // The whole plan is compared here, input included. These cases skip the verification below,
    // which the one that refers to col(7) in a row of four columns would not pass.
    if (c.out.empty()) {
      EXPECT_EQ(out, in) << c.label;
      continue;
    }
    EXPECT_EQ(out.blocks, std::deque<Block>(c.out.begin(), c.out.end())) << c.label;
    expect_verifies(out, c.label);
    // A second run finds nothing more to narrow.
    EXPECT_EQ(drop_unreferenced_columns(out), out) << c.label;
  }
}

// The transform uses col(1) alone, so a, c, d and e are all unused. Two runs take e and then d off
// the end. Dropping from the end leaves the numbers of the other columns alone, so col(1) is still
// b; dropping a would turn it into col(0).
TEST(OptimizerColumnPasses, UnusedTrailingReadColumnsGoOnePerRun) {
  auto ns = store();
  QueryPlan p =
      level(read({"a", "b", "c", "d", "e"}), {TransformBlock{{col(1)}}, LimitBlock{1, 3}});
  // Both runs come from the pass table, at the places they have in a whole optimisation. The plan
  // is assigned back, so the second run works on the result of the first.
  p = OPTIMIZER_PASSES[2]->rewrite(std::move(p), *ns);
  ASSERT_EQ(std::get<ReadInput>(p.input).projection, exprs({"a", "b", "c", "d"}));
  p = OPTIMIZER_PASSES[23]->rewrite(std::move(p), *ns);
  EXPECT_EQ(std::get<ReadInput>(p.input).projection, exprs({"a", "b", "c"}));
  expect_verifies(p, "two runs");

  struct Case {
    const char* label;
    QueryPlan plan;
  };
  // In the second plan neither column is used and the read still keeps both. In the third the
  // filter reads the last column. Without blocks the read's columns are the level's output, and a
  // procedure has no projection to shorten, though its column 1 is unused.
  const std::vector<Case> unchanged = {
      {"the last column is used", level(read({"a", "b"}), {TransformBlock{{col(1)}}})},
      {"a transform of constants only",
       level(read({"a", "b"}), {TransformBlock{exprs({"1", "'k'"})}})},
      {"no transform first",
       level(read({"a", "b"}), {FilterBlock{2, col(1)}, TransformBlock{{col(0)}}})},
      {"no blocks", level(read({"a", "b"}), {})},
      {"a procedure", level(ExecInput{"sp", {}, 2}, {TransformBlock{{col(0)}}})},
  };
  for (const Case& c : unchanged) EXPECT_EQ(drop_unreferenced_columns(c.plan), c.plan) << c.label;
}

TEST(OptimizerColumnPasses, ConstantReadColumnsMoveIntoTheBlocks) {
  // The count sits in the group, but its argument numbers the columns of the rows that enter the
  // grouping. Over a, 'x' and b, the key col(1) becomes 'x' and the counted b moves from col(2) to
  // col(1).
  const Block grouping =
      GroupingBlock{{col(1), col(0)}, Block(ReducerBlock{{red(K::Count, {"col(2)"})}})};
  struct Case {
    const char* label;
    std::vector<std::string_view> projection;
    std::vector<Block> blocks;
    std::vector<std::string_view> out_projection;
    std::vector<Block> out;
  };
  // With only constants projected, the read ends up without columns and the filter records a width
  // of 0. Its condition becomes 'x' = 'x' and not true, since this rewrite substitutes and does
  // not evaluate. In the unnest case the element follows the read's columns, so it moves from 3 to
  // 2 and the sort's width from 4 to 3. In the last case the filter keeps col(0), because that is
  // the transform's first column, not the read's a.
  const std::vector<Case> cases = {
      {"a constant under a reducer",
       {"1"},
       {ReducerBlock{{red(K::Sum, {"col(0)"})}}},
       {},
       {ReducerBlock{{red(K::Sum, {"1"})}}}},
      {"through a filter into a grouping's key and its group",
       {"a", "'x'", "b"},
       {FilterBlock{3, parse("col(2) > 1")}, grouping},
       {"a", "b"},
       {FilterBlock{2, parse("col(1) > 1")},
        GroupingBlock{{parse("'x'"), col(0)}, Block(ReducerBlock{{red(K::Count, {"col(1)"})}})}}},
      {"only constants",
       {"'x'", "1"},
       {FilterBlock{2, parse("col(0) = 'x'")}, TransformBlock{{col(1), col(0)}}},
       {},
       {FilterBlock{0, parse("'x' = 'x'")}, TransformBlock{exprs({"1", "'x'"})}}},
      {"past an unnest, whose element column moves down",
       {"xs", "'k'", "a"},
       {UnnestBlock{3, col(0)}, SortBlock{4, {SortKey{col(2)}}, 3},
        TransformBlock{{col(3), col(1), col(2)}}},
       {"xs", "a"},
       {UnnestBlock{2, col(0)}, SortBlock{3, {SortKey{col(1)}}, 3},
        TransformBlock{{col(2), parse("'k'"), col(1)}}}},
      {"the blocks after the first producing block read its columns",
       {"a", "'x'"},
       {TransformBlock{{col(1), col(0)}}, FilterBlock{2, parse("col(0) = 'x'")}},
       {"a"},
       {TransformBlock{{parse("'x'"), col(0)}}, FilterBlock{2, parse("col(0) = 'x'")}}},
  };
  for (const Case& c : cases) {
    QueryPlan out = propagate_constant_columns(level(read(c.projection), c.blocks));
    EXPECT_EQ(std::get<ReadInput>(out.input).projection, exprs(c.out_projection)) << c.label;
    EXPECT_EQ(out.blocks, std::deque<Block>(c.out.begin(), c.out.end())) << c.label;
    expect_verifies(out, c.label);
  }
}

// For a source that hands on only the records with a projected value, the first constant stays
// in the projection: it has a value at every record, so every selected record still makes a row.
TEST(OptimizerColumnPasses, ASourceOfProjectedRowsOnlyKeepsItsFirstConstant) {
  const Block reducer = ReducerBlock{{red(K::Count, {"col(1)"}), red(K::Sum, {"col(2)"})}};
  // The true stays at column 1, so count(col(1)) is unchanged, and the 1 goes into the sum. If
  // both left, the read would project just a, and a record without an a would no longer reach the
  // count.
  QueryPlan out = propagate_constant_columns(level(read({"a", "true", "1"}), {reducer}), true);
  EXPECT_EQ(std::get<ReadInput>(out.input).projection, exprs({"a", "true"}));
  const Block moved = ReducerBlock{{red(K::Count, {"col(1)"}), red(K::Sum, {"1"})}};
  EXPECT_EQ(out.blocks, std::deque<Block>{moved});
  expect_verifies(out, "keep one");
  // With only that one constant there is nothing to move.
  const QueryPlan one = level(read({"a", "true"}), {ReducerBlock{{red(K::Count, {"col(1)"})}}});
  EXPECT_EQ(propagate_constant_columns(one, true), one);
}

TEST(OptimizerColumnPasses, LevelsWithoutConstantsToMoveAreUnchanged) {
  // A reducer makes its own columns, so directly over a read of a constant it would receive that
  // constant. Where it ends a case below, something else in the plan has to be what stops the
  // rewrite.
  const Block reducer = ReducerBlock{{red(K::Count, {"col(0)"})}};
  FillBlock fill;
  fill.interval = 10;
  fill.fill_values = {Constant::num("0")};
  struct Case {
    const char* label;
    QueryPlan plan;
  };
  // In the first case the blocks pass the read's columns on, so the constant is part of the
  // level's output. The procedure's 1 is an argument and not a column, and the nested level's 1
  // belongs to an inner read with no blocks to receive it. The last filter records 3 columns over
  // a read of 2, and the plan is left alone instead of being renumbered from a width that does not
  // match.
  const std::vector<Case> cases = {
      {"only filters, sorts and limits",
       level(read({"a", "1"}), {FilterBlock{2, parse("col(1) = 1")},
                                SortBlock{2, {SortKey{col(0)}}, 4}, LimitBlock{2, 1}})},
      {"no constant", level(read({"a", "b"}), {reducer})},
      {"no blocks", level(read({"1"}), {})},
      {"a procedure", level(ExecInput{"sp", exprs({"1"}), 1}, {reducer})},
      {"a delete", level(DeleteInput{"plain", parse("a > 1"), {}, {}, {}}, {ReducerBlock{}})},
      {"a nested level", level(LayerInput(level(read({"1"}), {})), {reducer})},
      // A fill hands on the columns it receives and records how many: the read's width is not
      // the pass's to change under it.
      {"a fill first", level(read({"t", "1"}), {fill, reducer})},
      {"a memoize first", level(read({"1"}), {MemoizeBlock{1, "k"}, reducer})},
      {"a filter recording another width",
       level(read({"a", "1"}), {FilterBlock{3, parse("col(0)")}, reducer})},
  };
  // The pass is called without `true`, so an unchanged plan is due to its shape and not to a
  // constant held back for the source.
  for (const Case& c : cases) EXPECT_EQ(propagate_constant_columns(c.plan), c.plan) << c.label;
}

}  // namespace
}  // namespace oskel::queries
