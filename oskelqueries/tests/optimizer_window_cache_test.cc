// The windowed-operation and cacheable-fragment passes: the explain texts of statements planned
// `for initial` and with every pass (and the passes they list as applied), the rewrites of
// hand-built levels for the cases statements cannot reach, the computation key's text, and the
// verification of every rewritten plan.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "oskel/testing/namespace_test_objects.h"
#include "optimizer_test_support.h"
#include "oskel/queries/optimizer/cacheable_passes.h"
#include "oskel/queries/optimizer/optimizer_passes.h"
#include "oskel/queries/optimizer/verify_plan.h"
#include "oskel/queries/optimizer/windowed_passes.h"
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
using expr::Variable;
using runtime::testing::TestObject;
using K = ReductionOperation::Kind;

// "events" answers every reader flag, "stream" is only partition-aware, "ranged" only id-range
// and sort-direction aware; "pool" reports a parallelism of 4.
runtime::NamespaceHandle store() {
  // Each call builds a new namespace, so nothing registered or planned for one statement can reach
  // the next. "stream" and "ranged" each lack something that "events" has, which lets the rewrite
  // tests show that partition awareness alone, or the two reader flags alone, is not enough.
  runtime::NamespaceHandle ns = runtime::Namespace::create();
  EXPECT_TRUE(
      ns->register_object(std::make_shared<TestObject>("events", [](runtime::CapabilityRequest& r) {
        runtime::provide_partition_aware_metadata(r);
        runtime::provide_id_range_aware_reader_metadata(r);
        runtime::provide_sort_direction_aware_reader_metadata(r);
      })));
  EXPECT_TRUE(
      ns->register_object(std::make_shared<TestObject>("stream", [](runtime::CapabilityRequest& r) {
        runtime::provide_partition_aware_metadata(r);
      })));
  EXPECT_TRUE(
      ns->register_object(std::make_shared<TestObject>("ranged", [](runtime::CapabilityRequest& r) {
        runtime::provide_id_range_aware_reader_metadata(r);
        runtime::provide_sort_direction_aware_reader_metadata(r);
      })));
  EXPECT_TRUE(
      ns->register_object(std::make_shared<TestObject>("pool", [](runtime::CapabilityRequest& r) {
        r.provide<runtime::AvailableParallelismMetadata>(
            [] { return runtime::AvailableParallelism{4}; });
      })));
  return ns;
}

std::string explain(std::string_view query) { return planned_explain(store(), query); }

// This type and the `expect_goldens` below hide the shared ones of the same names: the using
// directive makes those visible only as if they stood in the enclosing `oskel::queries`, and
// lookup finds the inner names first.
struct Golden {
  std::string_view query;      // without `explain` and directives
  std::string_view directive;  // the statement's own directives, or empty
  std::string_view before;     // planned `for initial`
  std::string_view after;      // planned with every pass
};

void expect_goldens(const std::vector<Golden>& goldens) {
  for (const Golden& g : goldens) {
    const std::string q(g.query);
    // A statement takes a single `for` list, so its own directives must share it with `initial`.
    // With the directive `fill(0, null, 0, 60000)` the first text ends in `for fill(0, null, 0,
    // 60000), initial` and the second in `for fill(0, null, 0, 60000)`. With no directive they end
    // in `for initial` and in nothing.
    const std::string own = g.directive.empty() ? "" : std::string(g.directive) + ", ";
    const std::string tail = g.directive.empty() ? "" : " for " + std::string(g.directive);
    EXPECT_EQ(explain("explain " + q + " for " + own + "initial"), g.before) << q;
    EXPECT_EQ(explain("explain " + q + tail), g.after) << q;
  }
}

ReadInput read(std::string name, std::vector<std::string_view> projection,
               std::optional<std::string_view> condition = std::nullopt) {
  ReadInput r;
  r.source = std::move(name);
  // Without a condition the field stays unset, which is different from a condition that is true:
  // the computation key prints an unset one as `()`.
  if (condition) r.condition = parse(*condition);
  for (std::string_view p : projection) r.projection.push_back(parse(p));
  return r;
}

// A plan keeps its blocks in a deque, and a deque cannot be compared with a vector, so expected
// lists are converted first.
std::deque<Block> blocks_of(std::vector<Block> blocks) {
  return std::deque<Block>(blocks.begin(), blocks.end());
}

// Differs from `kParallel` in the last flag, with which passes 22 and 23 must leave a level as it
// is.
const OptimizerOptions kNoCache{false, false, false, true};

// `std::get` throws when the input is not a nested level, so callers check that first or build the
// level themselves. The result refers into `p`, which must outlive it.
const QueryPlan& inner_of(const QueryPlan& p) { return *std::get<LayerInput>(p.input).plan; }

TEST(OptimizerWindowedOperations, GoldenPlans) {
  // In the first statement the descending sort disappears: windows are read backwards and merged
  // in sequence, so buckets already arrive in descending order. Its limit of 10 stays on the
  // merged side, because ten rows per window could still add up to more, and is also copied into
  // the windows. In the second, the fill stays above the merge, where gaps between windows are
  // visible, and becomes an ascending windowed fill. The constant `true` leaves the projection in
  // both, so the count refers to it directly and the read yields one column.
  expect_goldens({
      {"select interval(0, 60000, timestamp(id())), count(*) from events group by interval(0, "
       "60000, timestamp(id())) order by interval(0, 60000, timestamp(id())) desc limit 10",
       "",
       "(sort)\n"
       "key: [col(0) desc]\n"
       "limit: 10\n"
       "(grouping)\n"
       "key: [col(0)]\n"
       "group: reduce\n"
       "operations: [count(col(1))]\n"
       "(records)\n"
       "source id: events\n"
       "bounds: ..\n"
       "projection: [interval(0, 60000, timestamp(id())), true]\n"
       "projection source: full value\n",
       "(receive)\n"
       "    (send)\n"
       "    (limit)\n"
       "    limit: 10\n"
       "    (receive)\n"
       "    merge: sequential\n"
       "        (send)\n"
       "        partition: windowed from 0 by 60000 backwards\n"
       "        capacity: 10\n"
       "        (limit)\n"
       "        limit: 10\n"
       "        (windowed grouping)\n"
       "        windowed key: col(0)\n"
       "        other keys: []\n"
       "        group: reduce\n"
       "        operations: [count(true)]\n"
       "        (records)\n"
       "        source id: events\n"
       "        bounds: ..\n"
       "        scan direction: backwards\n"
       "        projection: [interval(0, 60000, timestamp(id()))]\n"
       "        projection source: full value\n"
       "\n"
       "applied optimizations:\n"
       " - propagate constant columns\n"
       " - optimize windowed operations\n"
       " - propagate limit to parallel layer\n"
       " - compute parallel channel capacity\n"
       " - asynchronously compute the final result\n"},
      {"select count(*) from events group by interval(0, 60000, timestamp(id()))",
       "fill(0, null, 0, 60000)",
       "(transform)\n"
       "columns: [col(1)]\n"
       "(fill)\n"
       "range: 0..\n"
       "origin: 0\n"
       "interval: 60000\n"
       "fill values: [0]\n"
       "(grouping)\n"
       "key: [col(0)]\n"
       "group: reduce\n"
       "operations: [count(col(1))]\n"
       "(records)\n"
       "source id: events\n"
       "bounds: ..\n"
       "projection: [interval(0, 60000, timestamp(id())), true]\n"
       "projection source: full value\n",
       "(receive)\n"
       "    (send)\n"
       "    (transform)\n"
       "    columns: [col(1)]\n"
       "    (windowed fill)\n"
       "    range: 0..\n"
       "    origin: 0\n"
       "    interval: 60000\n"
       "    fill values: [0]\n"
       "    sort direction: asc\n"
       "    (receive)\n"
       "    merge: sequential\n"
       "        (send)\n"
       "        partition: windowed from 0 by 60000 forwards\n"
       "        (windowed grouping)\n"
       "        windowed key: col(0)\n"
       "        other keys: []\n"
       "        group: reduce\n"
       "        operations: [count(true)]\n"
       "        (records)\n"
       "        source id: events\n"
       "        bounds: ..\n"
       "        scan direction: forwards\n"
       "        projection: [interval(0, 60000, timestamp(id()))]\n"
       "        projection source: full value\n"
       "\n"
       "applied optimizations:\n"
       " - propagate constant columns\n"
       " - optimize windowed operations\n"
       " - asynchronously compute the final result\n"},
  });
}

// The read projects the bucket as column 2 unless a case says otherwise; `bucket` is the
// projection `interval(0, 60000, timestamp(id()))`.
TEST(OptimizerWindowedOperations, Rewrites) {
  auto ns = store();
  const std::string_view bucket = "interval(0, 60000, timestamp(id()))";
  // The grouping puts out the bucket as column 0 and the count as column 1. Blocks placed after it
  // in the cases therefore record width 2 and name the bucket `col(0)`, although the read has it
  // in column 2.
  const Block count_by_bucket =
      GroupingBlock{{col(2)}, Block(ReducerBlock{{red(K::Count, {"col(0)"})}})};
  // The same grouping with its first key moved into the windowed key, which leaves the list of
  // other keys empty.
  const Block windowed_count =
      WindowedGroupingBlock{col(2), {}, Block(ReducerBlock{{red(K::Count, {"col(0)"})}})};
  // `window` and `merge` are compared only when `direction` is set, so the cases that must stay
  // unchanged leave both empty.
  struct Case {
    const char* label;
    ReadInput read;
    std::vector<Block> blocks;
    // Unset: the level is unchanged.
    std::optional<ScanDirection> direction;
    std::vector<Block> window;  // the parallel level's blocks
    std::vector<Block> merge;   // the serial level's blocks
  };
  // A sort counts as a bucket sort only while its first key is still the bucket. After the
  // transform to `col(1), col(1)`, column 0 is a count, so the descending sort does not turn the
  // scan, and the fill and sort stay as they were. With a limit and a fill between, column 0 is
  // still the bucket, so the scan runs backwards, the fill becomes descending and the sort shrinks
  // to its limit. With two buckets the one in column 0 is chosen, and a grouping by column 2 then
  // does not match it.
  const std::vector<Case> cases = {
      {"a grouping by the bucket runs per window",
       read("events", {"a", "b", bucket}),
       {count_by_bucket},
       ScanDirection::Forwards,
       {windowed_count},
       {}},
      {"further keys stay other keys; filters and unnests before the grouping run per window",
       read("events", {"a", "b", bucket}),
       {FilterBlock{3, parse("col(0) > 1")}, UnnestBlock{3, col(1)},
        GroupingBlock{{col(2), col(0)}, Block(ReducerBlock{{red(K::Count, {"col(0)"})}})}},
       ScanDirection::Forwards,
       {FilterBlock{3, parse("col(0) > 1")}, UnnestBlock{3, col(1)},
        WindowedGroupingBlock{col(2), {col(0)}, Block(ReducerBlock{{red(K::Count, {"col(0)"})}})}},
       {}},
      {"a descending bucket sort with a limit reads backwards and leaves the limit to the merge",
       read("events", {"a", "b", bucket}),
       {count_by_bucket, SortBlock{2, {SortKey{col(0), SortDirection::Descending}}, 10}},
       ScanDirection::Backwards,
       {windowed_count},
       {LimitBlock{2, 10}}},
      {"a bucket sort with further keys becomes a windowed sort",
       read("events", {"a", "b", bucket}),
       {count_by_bucket,
        SortBlock{2, {SortKey{col(0), SortDirection::Descending}, SortKey{col(1)}}, std::nullopt}},
       ScanDirection::Backwards,
       {windowed_count, WindowedSortBlock{2, col(0), {SortKey{col(1)}}, std::nullopt}},
       {}},
      {"a transform that drops the bucket after the grouping ends the windowed work",
       read("events", {"a", "b", bucket}),
       {count_by_bucket, TransformBlock{{col(1), col(1)}},
        FillBlock{{0, std::nullopt}, 0, 60000, {Constant::num("0")}},
        SortBlock{2, {SortKey{col(0), SortDirection::Descending}}, 3}},
       ScanDirection::Forwards,
       {windowed_count},
       {TransformBlock{{col(1), col(1)}},
        FillBlock{{0, std::nullopt}, 0, 60000, {Constant::num("0")}},
        SortBlock{2, {SortKey{col(0), SortDirection::Descending}}, 3}}},
      {"a fill on the merged side, then a descending bucket sort",
       read("events", {"a", "b", bucket}),
       {count_by_bucket, LimitBlock{2, 7}, FillBlock{{0, 100}, 0, 60000, {std::nullopt}},
        SortBlock{2, {SortKey{col(0), SortDirection::Descending}}, 3}},
       ScanDirection::Backwards,
       {windowed_count},
       {LimitBlock{2, 7},
        WindowedFillBlock{{0, 100}, 0, 60000, {std::nullopt}, SortDirection::Descending},
        LimitBlock{2, 3}}},
      {"a fill without a bucket sort is ascending",
       read("events", {"a", "b", bucket}),
       {count_by_bucket, FillBlock{{5, std::nullopt}, 0, 60000, {std::nullopt}}},
       ScanDirection::Forwards,
       {windowed_count},
       {WindowedFillBlock{{5, std::nullopt}, 0, 60000, {std::nullopt}, SortDirection::Ascending}}},
      {"a transform that swaps the bucket column moves the window column",
       read("events", {bucket, "a"}),
       {TransformBlock{{col(1), col(0)}},
        GroupingBlock{{col(1)}, Block(ReducerBlock{{red(K::Count, {"col(0)"})}})}},
       ScanDirection::Forwards,
       {TransformBlock{{col(1), col(0)}},
        WindowedGroupingBlock{col(1), {}, Block(ReducerBlock{{red(K::Count, {"col(0)"})}})}},
       {}},
      {"the first bucket of two is the window",
       read("events", {"interval(5, 10, timestamp(id()))", "a", bucket}),
       {count_by_bucket},
       std::nullopt,
       {},
       {}},
      // Left alone.
      {"width 0",
       read("events", {"a", "b", "interval(0, 0, timestamp(id()))"}),
       {count_by_bucket},
       std::nullopt,
       {},
       {}},
      {"a width that is not whole",
       read("events", {"a", "b", "interval(0, 1.5, timestamp(id()))"}),
       {count_by_bucket},
       std::nullopt,
       {},
       {}},
      {"a negative origin",
       read("events", {"a", "b", "interval(-1, 10, timestamp(id()))"}),
       {count_by_bucket},
       std::nullopt,
       {},
       {}},
      {"a width beyond 64 bits",
       read("events", {"a", "b", "interval(0, 18446744073709551616, timestamp(id()))"}),
       {count_by_bucket},
       std::nullopt,
       {},
       {}},
      {"a bucket of something else",
       read("events", {"a", "b", "interval(0, 60000, timestamp(a))"}),
       {count_by_bucket},
       std::nullopt,
       {},
       {}},
      {"a grouping keyed first by another column",
       read("events", {"a", "b", bucket}),
       {GroupingBlock{{col(0), col(2)}, Block(ReducerBlock{{red(K::Count, {"col(0)"})}})}},
       std::nullopt,
       {},
       {}},
      {"a transform that drops the bucket",
       read("events", {"a", "b", bucket}),
       {TransformBlock{{col(0), col(1)}}, count_by_bucket},
       std::nullopt,
       {},
       {}},
      {"a sort before the grouping",
       read("events", {"a", "b", bucket}),
       {SortBlock{3, {SortKey{col(2)}}, std::nullopt}, count_by_bucket},
       std::nullopt,
       {},
       {}},
      {"no grouping",
       read("events", {"a", "b", bucket}),
       {FilterBlock{3, parse("col(0)")}},
       std::nullopt,
       {},
       {}},
      {"not sort-direction aware",
       read("stream", {"a", "b", bucket}),
       {count_by_bucket},
       std::nullopt,
       {},
       {}},
      {"not partition-aware",
       read("ranged", {"a", "b", bucket}),
       {count_by_bucket},
       std::nullopt,
       {},
       {}},
      {"not registered",
       read("nosuch", {"a", "b", bucket}),
       {count_by_bucket},
       std::nullopt,
       {},
       {}},
  };
  for (const Case& c : cases) {
    const QueryPlan in = level(c.read, c.blocks);
    // Runs this one pass alone, so the expected levels show its work without the changes other
    // passes make in the golden plans, such as copying the limit into the windows.
    const QueryPlan out = pass(8).rewrite_with_options(in, *ns, kParallel);
    if (!c.direction) {
      EXPECT_EQ(out, in) << c.label;
      continue;
    }
    // `inner_of` throws on a level that was not split, so the case must end here with its label
    // instead.
    ASSERT_TRUE(std::holds_alternative<LayerInput>(out.input)) << c.label;
    const QueryPlan& inner = inner_of(out);
    // The scan direction is the only thing the pass may change in the read; source, projection and
    // the rest must come through as given.
    ReadInput expected_read = c.read;
    expected_read.scan_direction = c.direction;
    EXPECT_EQ(inner.input, PlanInput(expected_read)) << c.label;
    // Origin 0 and width 60000 are fixed here because the cases that expect a rewrite all use
    // `bucket`. A rewritten case with another interval would need its own numbers. The merge must
    // be sequential, since the order of the windows replaces the sort.
    EXPECT_EQ(inner.placement,
              (Placement{Placement::kSequentialMerge, WindowedPartitioning{0, 60000, *c.direction},
                         std::nullopt}))
        << c.label;
    EXPECT_EQ(inner.blocks, blocks_of(c.window)) << c.label;
    // The outer level has no placement: it is the serial side that merges the windows.
    EXPECT_EQ(out.placement, std::nullopt) << c.label;
    EXPECT_EQ(out.blocks, blocks_of(c.merge)) << c.label;
    expect_every_level_verifies(out, c.label);
  }
}

TEST(OptimizerWindowedOperations, SerialAndBackgroundKeepOneLevel) {
  auto ns = store();
  // The bucket is column 0 both in the read and after the grouping. The descending sort with a
  // limit makes two effects visible without a split: the scan direction and the sort reduced to a
  // limit.
  const QueryPlan in =
      level(read("events", {"interval(0, 60000, timestamp(id()))", "a"}),
            {GroupingBlock{{col(0)}, Block(ReducerBlock{{red(K::Count, {"col(1)"})}})},
             SortBlock{2, {SortKey{col(0), SortDirection::Descending}}, 4}});
  // Neither option set allows a parallel level, so the windowed grouping and the limit must end up
  // together in the one level over the read. The rewrite is still worthwhile there, because a
  // backwards scan delivers the buckets in the wanted order.
  for (const OptimizerOptions& options : {kSerial, kBackground}) {
    const QueryPlan out = pass(8).rewrite_with_options(in, *ns, options);
    ASSERT_TRUE(std::holds_alternative<ReadInput>(out.input));
    EXPECT_EQ(std::get<ReadInput>(out.input).scan_direction, ScanDirection::Backwards);
    EXPECT_EQ(out.placement, std::nullopt);
    EXPECT_EQ(out.blocks,
              blocks_of({WindowedGroupingBlock{
                             col(0), {}, Block(ReducerBlock{{red(K::Count, {"col(1)"})}})},
                         LimitBlock{2, 4}}));
    expect_every_level_verifies(out, "serial");
  }
  // A level that is already parallel is not split again.
  QueryPlan parallel = in;
  // A default placement is enough to make the level count as parallel. The level is otherwise the
  // one rewritten above, so the placement alone must hold the pass back, and not even the grouping
  // or the scan direction may change.
  parallel.placement = Placement{};
  EXPECT_EQ(pass(8).rewrite_with_options(parallel, *ns, kParallel), parallel);
}

TEST(OptimizerWindowedOperations, FindIntervalProjection) {
  struct Case {
    std::vector<std::string_view> projection;
    // The fields are the column in the projection, the origin and the width: `{1, 7, 60000}` is
    // `interval(7, 60000, ...)` found in column 1.
    std::optional<IntervalProjection> found;
  };
  // The numbers count by value, not by spelling: 10.0 is whole and gives 10, and
  // 18446744073709551615 is the largest width that fits in 64 bits. An interval of width 0 is
  // passed over and the search goes on, so the next one in column 1 is found. Nothing is found for
  // a fourth argument, an origin that is not a constant, a time not taken from `timestamp(id())`,
  // another function or an empty projection.
  const std::vector<Case> cases = {
      {{"a", "interval(7, 60000, timestamp(id()))"}, IntervalProjection{1, 7, 60000}},
      {{"interval(0, 10.0, timestamp(id()))"}, IntervalProjection{0, 0, 10}},
      {{"interval(0, 18446744073709551615, timestamp(id()))"},
       IntervalProjection{0, 0, 18446744073709551615ull}},
      {{"interval(0, 0, timestamp(id()))", "interval(1, 2, timestamp(id()))"},
       IntervalProjection{1, 1, 2}},
      {{"interval(0, 10, timestamp(id()), 1)"}, std::nullopt},
      {{"interval(a, 10, timestamp(id()))"}, std::nullopt},
      {{"interval(0, 10, id())"}, std::nullopt},
      {{"interval(0, 10, timestamp(this()))"}, std::nullopt},
      {{"bin(0, 10, timestamp(id()))"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The last projected expression serves as the label; the check is needed because `back()` on
    // an empty vector is undefined, and the last case has no projection.
    EXPECT_EQ(find_interval_projection(read("events", c.projection)), c.found)
        << (c.projection.empty() ? "" : c.projection.back());
  }
}

// The first two statements differ by one in the interval width and mark the edge: windows 50000000
// wide get a memoize, windows 49999999 wide get the same plan without it, and the applied list
// loses the matching line.
TEST(OptimizerCacheableFragments, GoldenPlans) {
  // The third statement has no windows. Its `id()` comparisons become the bounds `[100..200)`,
  // which then appear in the key in place of a condition. The count is split in two: each
  // partition counts its rows under a memoize, and the serial side sums those counts. A sum over
  // no rows is null while a count must be 0, hence the `coalesce`.
  expect_goldens({
      {"select count(*) from events group by interval(0, 50000000, timestamp(id()))", "",
       "(transform)\n"
       "columns: [col(1)]\n"
       "(grouping)\n"
       "key: [col(0)]\n"
       "group: reduce\n"
       "operations: [count(col(1))]\n"
       "(records)\n"
       "source id: events\n"
       "bounds: ..\n"
       "projection: [interval(0, 50000000, timestamp(id())), true]\n"
       "projection source: full value\n",
       "(receive)\n"
       "    (send)\n"
       "    (transform)\n"
       "    columns: [col(1)]\n"
       "    (receive)\n"
       "    merge: sequential\n"
       "        (send)\n"
       "        partition: windowed from 0 by 50000000 forwards\n"
       "        (memoize)\n"
       "        computation key: [p{events,(),[interval(0, 50000000, "
       "timestamp(id()))],f,()..()},gw{col(0),[],r{[Count[true]]}}]\n"
       "        (windowed grouping)\n"
       "        windowed key: col(0)\n"
       "        other keys: []\n"
       "        group: reduce\n"
       "        operations: [count(true)]\n"
       "        (records)\n"
       "        source id: events\n"
       "        bounds: ..\n"
       "        scan direction: forwards\n"
       "        projection: [interval(0, 50000000, timestamp(id()))]\n"
       "        projection source: full value\n"
       "\n"
       "applied optimizations:\n"
       " - propagate constant columns\n"
       " - optimize windowed operations\n"
       " - detect cacheable time slicing\n"
       " - asynchronously compute the final result\n"},
      {"select count(*) from events group by interval(0, 49999999, timestamp(id()))", "",
       "(transform)\n"
       "columns: [col(1)]\n"
       "(grouping)\n"
       "key: [col(0)]\n"
       "group: reduce\n"
       "operations: [count(col(1))]\n"
       "(records)\n"
       "source id: events\n"
       "bounds: ..\n"
       "projection: [interval(0, 49999999, timestamp(id())), true]\n"
       "projection source: full value\n",
       "(receive)\n"
       "    (send)\n"
       "    (transform)\n"
       "    columns: [col(1)]\n"
       "    (receive)\n"
       "    merge: sequential\n"
       "        (send)\n"
       "        partition: windowed from 0 by 49999999 forwards\n"
       "        (windowed grouping)\n"
       "        windowed key: col(0)\n"
       "        other keys: []\n"
       "        group: reduce\n"
       "        operations: [count(true)]\n"
       "        (records)\n"
       "        source id: events\n"
       "        bounds: ..\n"
       "        scan direction: forwards\n"
       "        projection: [interval(0, 49999999, timestamp(id()))]\n"
       "        projection source: full value\n"
       "\n"
       "applied optimizations:\n"
       " - propagate constant columns\n"
       " - optimize windowed operations\n"
       " - asynchronously compute the final result\n"},
      {"select count(*) from events where id() >= 100 and id() < 200", "",
       "(reduce)\n"
       "operations: [count(col(0))]\n"
       "(records)\n"
       "source id: events\n"
       "bounds: ..\n"
       "condition: (id() >= 100) and (id() < 200)\n"
       "condition source: full value\n"
       "projection: [true]\n"
       "projection source: full value\n",
       "(receive)\n"
       "    (send)\n"
       "    (transform)\n"
       "    columns: [coalesce(col(0), 0)]\n"
       "    (reduce)\n"
       "    operations: [sum(col(0))]\n"
       "    (receive)\n"
       "    merge: unordered\n"
       "        (send)\n"
       "        partition: unconstrained\n"
       "        capacity: 1\n"
       "        (memoize)\n"
       "        computation key: [p{events,(),[],(),[100..200)},r{[Count[true]]}]\n"
       "        (reduce)\n"
       "        operations: [count(true)]\n"
       "        (records)\n"
       "        source id: events\n"
       "        bounds: [100..200)\n"
       "        projection: []\n"
       "        projection source: full value\n"
       "\n"
       "applied optimizations:\n"
       " - propagate constant columns\n"
       " - convert `id()` comparisons to producer bounds\n"
       " - parallelize reducer\n"
       " - compute parallel channel capacity\n"
       " - detect cacheable aggregation\n"
       " - asynchronously compute the final result\n"},
  });
  // Never a memoize over a read of the clock, nor with `no_cache`.
  for (std::string_view q : {
           "explain select count(*) from events where a = now() group by interval(0, 50000000, "
           "timestamp(id()))",
           "explain select count(*) from events where a < now()",
           "explain select count(*) from events group by interval(0, 50000000, timestamp(id())) "
           "for no_cache",
           "explain select count(*) from events for no_cache",
       }) {
    const std::string text = explain(q);
    EXPECT_EQ(text.find("(memoize)"), std::string::npos) << q << "\n" << text;
    EXPECT_EQ(text.find("detect cacheable"), std::string::npos) << q << "\n" << text;
    // The plan must still contain a parallel level under a merge. Otherwise the two checks above
    // would also hold for a plan that stayed serial and had nothing to mark.
    EXPECT_NE(text.find("(receive)\n    merge:"), std::string::npos) << q << "\n" << text;
  }
}

TEST(OptimizerCacheableFragments, WhichLevelsAreMarked) {
  auto ns = store();
  // With merge 0 the partitions may arrive in any order, which is the setting in which pass 23
  // marks an aggregation.
  const Placement unordered{0, UnconstrainedPartitioning{}, std::nullopt};
  const Placement sequential{Placement::kSequentialMerge,
                             IncrementalPartitioning{ScanDirection::Forwards}, std::nullopt};
  // Exactly the smallest width that pass 22 accepts; `narrow` is one below it and otherwise the
  // same.
  const Placement wide{Placement::kSequentialMerge,
                       WindowedPartitioning{0, 50'000'000, ScanDirection::Forwards}, std::nullopt};
  const Placement narrow{Placement::kSequentialMerge,
                         WindowedPartitioning{0, 49'999'999, ScanDirection::Forwards},
                         std::nullopt};
  const Block count = ReducerBlock{{red(K::Count, {"col(0)"})}};
  struct Case {
    const char* label;
    Placement send;
    std::vector<Block> blocks;
    std::optional<std::string_view> condition;
    bool time_slicing;  // marked by pass 22
    bool aggregation;   // marked by pass 23
  };
  // The two passes divide the work: the windowed grouping in wide windows belongs to pass 22 and
  // the unordered aggregations to pass 23, and no case expects both. Most of the unmarked cases
  // change one thing in a level that would otherwise qualify: the merge order, the missing
  // aggregation, a fill after the grouping, a memoize already in place, or a `now()` in the
  // condition, in a block or deep inside a grouped reduction.
  const std::vector<Case> cases = {
      {"a partitioned count", unordered, {count}, std::nullopt, false, true},
      {"filters, sorts and limits around a grouping",
       unordered,
       {FilterBlock{2, parse("col(0) > 1")}, GroupingBlock{{col(0)}, Block(count)},
        SortBlock{2, {SortKey{col(1)}}, 5}, LimitBlock{2, 5}},
       std::nullopt,
       false,
       true},
      {"a windowed grouping in windows 50,000,000 wide",
       wide,
       {WindowedGroupingBlock{col(0), {}, Block(count)}},
       std::nullopt,
       true,
       false},
      {"windows 49,999,999 wide",
       narrow,
       {WindowedGroupingBlock{col(0), {}, Block(count)}},
       std::nullopt,
       false,
       false},
      {"merged in order", sequential, {count}, std::nullopt, false, false},
      {"no aggregation",
       unordered,
       {FilterBlock{2, parse("col(0) > 1")}, TransformBlock{{col(1)}}},
       std::nullopt,
       false,
       false},
      {"no blocks", unordered, {}, std::nullopt, false, false},
      {"a fill",
       wide,
       {WindowedGroupingBlock{col(0), {}, Block(count)},
        FillBlock{{0, std::nullopt}, 0, 50'000'000, {std::nullopt}}},
       std::nullopt,
       false,
       false},
      {"already memoized", unordered, {count, MemoizeBlock{1, "k"}}, std::nullopt, false, false},
      {"now() in the condition", unordered, {count}, "a < now()", false, false},
      {"now() in a block",
       unordered,
       {FilterBlock{2, parse("col(0) < now()")}, count},
       std::nullopt,
       false,
       false},
      {"now() in a grouped reduction",
       unordered,
       {GroupingBlock{{col(0)}, Block(ReducerBlock{{red(K::Max, {"now()"})}})}},
       std::nullopt,
       false,
       false},
  };
  for (const Case& c : cases) {
    QueryPlan inner = level(read("events", {"a", "b"}, c.condition), c.blocks);
    // The placement is what makes the inner level parallel; without it neither pass would look at
    // it.
    inner.placement = c.send;
    // The outer level stays serial and carries a transform, so the test can see that marking the
    // inner level leaves the outer blocks alone.
    const QueryPlan in = level(LayerInput(inner), {TransformBlock{{col(0)}}});
    // Both passes start from the same unmarked level, so a mark left by one cannot influence what
    // the other does.
    for (const auto& [number, marked] :
         {std::pair<size_t, bool>{22, c.time_slicing}, {23, c.aggregation}}) {
      const QueryPlan out = pass(number).rewrite_with_options(in, *ns, kParallel);
      // Checked before the unmarked cases are skipped, so each case must stay unchanged when
      // caching is off, including those that would be marked.
      EXPECT_EQ(pass(number).rewrite_with_options(in, *ns, kNoCache), in)
          << c.label << " " << number;
      if (!marked) {
        EXPECT_EQ(out, in) << c.label << " " << number;
        continue;
      }
      QueryPlan expected = inner;
      // The memoize goes last, over the finished rows of the partition, and records the width of
      // the block below it: 1 for the plain count, 2 for the list that ends in a limit. `back()`
      // is valid because the case without blocks is never marked. The key is computed from the
      // blocks before the memoize joins them.
      expected.blocks.push_back(
          MemoizeBlock{block_output_width(inner.blocks.back()),
                       memoize_computation_key(inner.blocks, std::get<ReadInput>(inner.input))});
      EXPECT_EQ(inner_of(out), expected) << c.label << " " << number;
      EXPECT_EQ(out.blocks, in.blocks) << c.label;
      expect_every_level_verifies(out, c.label);
      // Marked once: a second run finds the memoize and leaves the level.
      EXPECT_EQ(pass(number).rewrite_with_options(out, *ns, kParallel), out)
          << c.label << " " << number;
    }
  }
  // Only a serial level over a parallel read is looked at.
  QueryPlan parallel_outer = level(read("events", {"a"}), {count});
  // This level is parallel but reads directly, with no nested level beneath it.
  parallel_outer.placement = unordered;
  // Here the nested level is parallel and aggregates, but its rows come from an exec and not from
  // a read.
  QueryPlan exec_inner = level(ExecInput{"sp", {}, 1}, {count});
  exec_inner.placement = unordered;
  // The nested level reads and aggregates but has no placement, so it is serial.
  QueryPlan serial_inner = level(read("events", {"a"}), {count});
  for (const QueryPlan& p : {parallel_outer, level(read("events", {"a"}), {count}),
                             level(LayerInput(exec_inner)), level(LayerInput(serial_inner))}) {
    // Each of the four levels contains the same count that was marked above, so only the shape of
    // the plan can keep the passes from adding a memoize.
    EXPECT_EQ(pass(22).rewrite_with_options(p, *ns, kParallel), p);
    EXPECT_EQ(pass(23).rewrite_with_options(p, *ns, kParallel), p);
  }
}

TEST(OptimizerCacheableFragments, ComputationKeyText) {
  // Sets the condition, projection, direction and both bounds, so that each of these places in the
  // read's part of the key holds a real value. The bare read further down shows the same places
  // empty.
  ReadInput r = read("events", {"a", "b + 1"}, "a > 1");
  r.scan_direction = ScanDirection::Backwards;
  r.bounds = IdBounds{{IdBound::Kind::Included, 100}, {IdBound::Kind::Excluded, 200}};
  const std::deque<Block> blocks = blocks_of({
      FilterBlock{2, parse("col(0) = 'x'")},
      SortBlock{2, {SortKey{col(1), SortDirection::Descending}, SortKey{col(0)}}, 5},
      GroupingBlock{
          {col(0)},
          Block(ShortCircuitingReducerBlock{{red(
              ReductionOperation::short_circuiting(ShortCircuitingOperation::Any), {"col(1)"})}})},
      LimitBlock{2, 3},
      WindowedFillBlock{
          {0, std::nullopt}, 0, 60, {Constant::null(), std::nullopt}, SortDirection::Descending},
  });
  // The read comes first, then the blocks in the order they run, the reverse of an explain text.
  // The included start and excluded end print as `[100..200)`, and backwards prints as `b`.
  // Recorded widths are left out: `LimitBlock{2, 3}` gives `l{3}`. In the fill values the null
  // constant prints as `null` and the unset one as `()`, so the two stay apart.
  EXPECT_EQ(memoize_computation_key(blocks, r),
            "[p{events,a > 1,[a,b + 1],b,[100..200)},f{col(0) = 'x'},s{[col(1) desc,col(0) asc],5},"
            "g{[col(0)],rs{[ShortCircuiting:Any[col(1)]]}},l{3},iw{0..(),0,60,[null,()],desc}]");
  // With nothing set, the condition and direction print as `()`, the projection as `[]` and the
  // open bounds as `()..()`. The places are kept even when empty, so a value cannot be mistaken
  // for one belonging to a neighbouring place.
  ReadInput bare = read("events", {});
  EXPECT_EQ(memoize_computation_key({}, bare), "[p{events,(),[],(),()..()}]");

  // Reads and blocks that differ in one field never share a key.
  auto with_bounds = [&](IdBound start, IdBound end) {
    // Copies the bare read and changes the bounds alone, so two keys made here can differ only
    // through them.
    ReadInput x = bare;
    x.bounds = IdBounds{start, end};
    return memoize_computation_key({}, x);
  };
  const IdBound none{};
  auto inc = [](u128 v) { return IdBound{IdBound::Kind::Included, v}; };
  auto exc = [](u128 v) { return IdBound{IdBound::Kind::Excluded, v}; };
  // The pairs differ in whether a bound is present, whether it includes its value, which side it
  // is on, or the value by one. Bounds at 0 are among them because a 0 must not print like a
  // missing bound.
  std::vector<std::string> keys = {
      with_bounds(none, none),         with_bounds(inc(100), none), with_bounds(exc(100), none),
      with_bounds(none, inc(100)),     with_bounds(none, exc(100)), with_bounds(inc(100), exc(200)),
      with_bounds(inc(100), exc(201)), with_bounds(inc(0), exc(0)),
  };
  // Several neighbours differ only in a detail that is easy to lose in text: no limit and a limit
  // of 0, an open fill range and one ending at 0, an unset fill value and a null one, ascending
  // and descending, one reduction and the same one twice, one limit and two. Rows stored under a
  // shared key would be wrong for one of the two computations.
  const std::vector<std::vector<Block>> variants = {
      {SortBlock{1, {SortKey{col(0)}}, std::nullopt}},
      {SortBlock{1, {SortKey{col(0)}}, 0}},
      {SortBlock{1, {SortKey{col(0), SortDirection::Descending}}, std::nullopt}},
      {WindowedSortBlock{1, col(0), {}, std::nullopt}},
      {WindowedSortBlock{1, col(0), {}, 7}},
      {ReducerBlock{{red(K::Count, {"col(0)"})}}},
      {ReducerBlock{{red(K::Sum, {"col(0)"})}}},
      {ReducerBlock{{red(K::Count, {"col(0)"}), red(K::Count, {"col(0)"})}}},
      {ShortCircuitingReducerBlock{{red(
          ReductionOperation::short_circuiting(ShortCircuitingOperation::First), {"col(0)"})}}},
      {ShortCircuitingReducerBlock{
          {red(ReductionOperation::short_circuiting(ShortCircuitingOperation::All), {"col(0)"})}}},
      {FillBlock{{0, std::nullopt}, 0, 60, {std::nullopt}}},
      {FillBlock{{0, 0}, 0, 60, {std::nullopt}}},
      {FillBlock{{0, std::nullopt}, 0, 60, {Constant::null()}}},
      {GroupedLimitBlock{{col(0)}, {col(0)}, 2, SortDirection::Ascending}},
      {GroupedLimitBlock{{col(0)}, {col(0)}, 2, SortDirection::Descending}},
      {ReverseBlock{1}},
      {UnnestBlock{1, col(0)}},
      {DistinctBlock{1, {col(0)}}},
      {GroupingBlock{{col(0)}, Block(ReducerBlock{})}},
      {WindowedGroupingBlock{col(0), {}, Block(ReducerBlock{})}},
      {LimitBlock{1, 1}},
      {LimitBlock{1, 1}, LimitBlock{1, 1}},
  };
  for (const auto& v : variants) keys.push_back(memoize_computation_key(blocks_of(v), bare));
  // A bookmark directive belongs to the read's part of the key, with its number, so reads with 1
  // and 2 must differ from each other and from the bare read. The read with 2 is added last, and
  // the check of `keys.back()` depends on that order.
  for (uint32_t every : {1u, 2u}) {
    ReadInput bookmarked = bare;
    bookmarked.directives.push_back(BookmarkPlanDirective{every});
    keys.push_back(memoize_computation_key({}, bookmarked));
  }
  EXPECT_EQ(keys.back(), "[p{events,(),[],(),()..(),bookmark 2}]");
  // A set drops equal strings, so the sizes agree exactly when no two of the collected keys are
  // the same.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
}

TEST(OptimizerCacheableFragments, LevelUsesNow) {
  // The one negative case has both a condition and a block expression, so the answer must come
  // from finding no `now()` and not from a lack of expressions to search.
  EXPECT_FALSE(
      level_uses_now(level(read("events", {"a"}, "a > 1"), {FilterBlock{1, parse("col(0)")}})));
  EXPECT_TRUE(level_uses_now(level(read("events", {"a"}, "a > now()"))));
  // The call sits inside a list in the projection, so looking only at the outermost expression
  // would miss it.
  EXPECT_TRUE(level_uses_now(level(read("events", {"[now()]"}))));
  // Here the read is free of the clock and the call is one operand of a subtraction in a sort key,
  // so the search must cover sort keys as well as conditions.
  EXPECT_TRUE(level_uses_now(level(
      read("events", {"a"}), {SortBlock{1, {SortKey{parse("col(0) - now()")}}, std::nullopt}})));
  // The call is an argument of a reduction inside the block nested in the windowed grouping.
  // Checking just the grouping's own keys would answer false and let a result that depends on the
  // clock be marked for reuse.
  EXPECT_TRUE(level_uses_now(
      level(read("events", {"a"}),
            {WindowedGroupingBlock{col(0), {}, Block(ReducerBlock{{red(K::Max, {"now()"})}})}})));
}

}  // namespace
}  // namespace oskel::queries
