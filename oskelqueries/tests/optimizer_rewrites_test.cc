// The optimizer passes that rewrite levels, seen through whole statements: the explain text of a
// statement planned with `initial` (no pass runs) and without it, the passes it lists as applied,
// and the verification of every rewritten plan; plus the pass operations on hand-built levels
// for the cases statements cannot reach.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oskel/testing/namespace_test_objects.h"
#include "optimizer_test_support.h"
#include "oskel/queries/optimizer/optimizer_passes.h"
#include "oskel/queries/optimizer/passes.h"
#include "oskel/queries/optimizer/plan_expressions.h"
#include "oskel/queries/optimizer/verify_plan.h"
#include "oskel/queries/plan/explain.h"
#include "oskel/queries/plan/planning.h"
#include "oskel/queries/uql/parse_query.h"
#include "oskel/runtime/capabilities/available_parallelism.h"
#include "oskel/runtime/capabilities/flags.h"
#include "oskel/std/panic.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/expr/text_form.h"

namespace oskel::queries {
namespace {

using namespace testing;

using expr::Constant;
using expr::Variable;
using runtime::testing::TestObject;
using K = ReductionOperation::Kind;

// "events" answers every reader flag, "stream" is only partition-aware, "ranged" only id-range and
// sort-direction aware, "plain" answers none; "pool" reports a parallelism of 4.
runtime::NamespaceHandle store() {
  // The namespace is built anew on each call, so no test can see objects or changes another test
  // left behind. EXPECT_TRUE reports a registration that returns false but lets the function go
  // on, so a test may then run against a namespace that lacks the object. The name "nosuch" is
  // left out on purpose: tests use it for a source that isn't registered.
  runtime::NamespaceHandle ns = runtime::Namespace::create();
  // With all three flags on one source, a single statement can trigger several passes in a row.
  // `select last(x), count(x) from events`, for instance, needs the sort-direction flag to turn
  // the read around and then the partition flag to split the reducer. Removing a flag here changes
  // the golden texts of statements over events.
  EXPECT_TRUE(
      ns->register_object(std::make_shared<TestObject>("events", [](runtime::CapabilityRequest& r) {
        runtime::provide_partition_aware_metadata(r);
        runtime::provide_id_range_aware_reader_metadata(r);
        runtime::provide_sort_direction_aware_reader_metadata(r);
      })));
  // Partition awareness alone isolates the splitting passes: a plan over stream can go parallel,
  // but its conditions stay conditions and its scan direction stays as written. It also serves as
  // the negative case for the id-bound, `last()` and id-ordering passes, which must leave it
  // alone.
  EXPECT_TRUE(
      ns->register_object(std::make_shared<TestObject>("stream", [](runtime::CapabilityRequest& r) {
        runtime::provide_partition_aware_metadata(r);
      })));
  // Leaving out partition awareness keeps plans over this source in one reading level, so bounds
  // and scan direction can be checked without a split. In its golden texts the only send and
  // receive pair comes from computing the final result asynchronously.
  EXPECT_TRUE(
      ns->register_object(std::make_shared<TestObject>("ranged", [](runtime::CapabilityRequest& r) {
        runtime::provide_id_range_aware_reader_metadata(r);
        runtime::provide_sort_direction_aware_reader_metadata(r);
      })));
  // No callback is given, so no metadata is provided. Passes that work without reader flags, such
  // as filter push-down, transform collapsing and event id literals, are tested on this source to
  // show that they need none; for flag-dependent passes it is a source they must leave unchanged.
  EXPECT_TRUE(ns->register_object(std::make_shared<TestObject>("plain")));
  EXPECT_TRUE(
      ns->register_object(std::make_shared<TestObject>("pool", [](runtime::CapabilityRequest& r) {
        r.provide<runtime::AvailableParallelismMetadata>(
            [] { return runtime::AvailableParallelism{4}; });
      })));
  return ns;
}

// The default projection makes rows two columns wide, which is why most blocks below carry a width
// of 2 and refer to col(0) and col(1). A condition is written over the source's own fields, as in
// `b > 1`, while blocks name columns by position, as in `col(1) > 1`. A caller that passes another
// projection must give its blocks the matching width: with {"a"} alone the first filter is
// FilterBlock{1, ...}.
ReadInput read(std::string name, std::vector<std::string_view> projection = {"a", "b"},
               std::optional<std::string_view> condition = std::nullopt,
               std::optional<ScanDirection> direction = std::nullopt) {
  ReadInput r;
  r.source = std::move(name);
  if (condition) r.condition = parse(*condition);
  for (std::string_view p : projection) r.projection.push_back(parse(p));
  // An absent direction means that no record order was asked for. The reducer split then
  // partitions without constraint and merges unordered, whereas a given direction forces ordered
  // partitions and a sequential merge.
  r.scan_direction = direction;
  return r;
}

// First belongs to the short-circuiting operations, while Last is an ordinary Kind, so this one
// has to be built through the factory and can't be written as K::First. The rewrite from last to
// first therefore changes the family of the operation and not just its name.
const ReductionOperation kFirst =
    ReductionOperation::short_circuiting(ShortCircuitingOperation::First);

// Every level of a rewritten plan passes the verification, innermost first.
TEST(OptimizerParallelizeReducer, GoldenPlans) {
  // Each entry holds a statement, its text before any pass and its text afterwards with the
  // applied passes in order. Blocks print from the last to the first, with the source at the
  // bottom, and each indentation step is a level behind a send. Partition counts of 3 and 4 become
  // sum 7, and coalesce supplies 0 when that sum is absent. In the percentile statement the weight
  // column must first be propagated as the constant 1, because a percentile weighted by a column
  // is not split. A plain reducer gets capacity 1; a grouping gets none, since its row count is
  // unknown.
  expect_goldens(store,
                 {
                     {"select count(*) from events",
                      "(reduce)\n"
                      "operations: [count(col(0))]\n"
                      "(records)\n"
                      "source id: events\n"
                      "bounds: ..\n"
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
                      "        computation key: [p{events,(),[],(),()..()},r{[Count[true]]}]\n"
                      "        (reduce)\n"
                      "        operations: [count(true)]\n"
                      "        (records)\n"
                      "        source id: events\n"
                      "        bounds: ..\n"
                      "        projection: []\n"
                      "        projection source: full value\n"
                      "\n"
                      "applied optimizations:\n"
                      " - propagate constant columns\n"
                      " - parallelize reducer\n"
                      " - compute parallel channel capacity\n"
                      " - detect cacheable aggregation\n"
                      " - asynchronously compute the final result\n"},
                     {"select mean(x) from events",
                      "(reduce)\n"
                      "operations: [mean(col(0))]\n"
                      "(records)\n"
                      "source id: events\n"
                      "bounds: ..\n"
                      "projection: [x]\n"
                      "projection source: full value\n",
                      "(receive)\n"
                      "    (send)\n"
                      "    (transform)\n"
                      "    columns: [col(0) / col(1)]\n"
                      "    (reduce)\n"
                      "    operations: [sum(coalesce(col(0), if col(2) then "
                      "170141183460469231731687303715884105728 else undefined())), sum(col(1))]\n"
                      "    (receive)\n"
                      "    merge: unordered\n"
                      "        (send)\n"
                      "        partition: unconstrained\n"
                      "        capacity: 1\n"
                      "        (memoize)\n"
                      "        computation key: "
                      "[p{events,(),[x],(),()..()},r{[Sum[col(0)],Count[as_number(col(0))],"
                      "Max[typeof(col(0)) = 'number']]}]\n"
                      "        (reduce)\n"
                      "        operations: [sum(col(0)), count(as_number(col(0))), "
                      "max(typeof(col(0)) = 'number')]\n"
                      "        (records)\n"
                      "        source id: events\n"
                      "        bounds: ..\n"
                      "        projection: [x]\n"
                      "        projection source: full value\n"
                      "\n"
                      "applied optimizations:\n"
                      " - parallelize reducer\n"
                      " - compute parallel channel capacity\n"
                      " - detect cacheable aggregation\n"
                      " - asynchronously compute the final result\n"},
                     {"select count(x) from events group by a, b",
                      "(transform)\n"
                      "columns: [col(2)]\n"
                      "(grouping)\n"
                      "key: [col(0), col(1)]\n"
                      "group: reduce\n"
                      "operations: [count(col(2))]\n"
                      "(records)\n"
                      "source id: events\n"
                      "bounds: ..\n"
                      "projection: [a, b, x]\n"
                      "projection source: full value\n",
                      "(receive)\n"
                      "    (send)\n"
                      "    (transform)\n"
                      "    columns: [coalesce(col(2), 0)]\n"
                      "    (grouping)\n"
                      "    key: [col(0), col(1)]\n"
                      "    group: reduce\n"
                      "    operations: [sum(col(2))]\n"
                      "    (receive)\n"
                      "    merge: unordered\n"
                      "        (send)\n"
                      "        partition: unconstrained\n"
                      "        (memoize)\n"
                      "        computation key: "
                      "[p{events,(),[a,b,x],(),()..()},g{[col(0),col(1)],r{[Count[col(2)]]}}]\n"
                      "        (grouping)\n"
                      "        key: [col(0), col(1)]\n"
                      "        group: reduce\n"
                      "        operations: [count(col(2))]\n"
                      "        (records)\n"
                      "        source id: events\n"
                      "        bounds: ..\n"
                      "        projection: [a, b, x]\n"
                      "        projection source: full value\n"
                      "\n"
                      "applied optimizations:\n"
                      " - parallelize reducer\n"
                      " - collapse adjacent transforms\n"
                      " - detect cacheable aggregation\n"
                      " - asynchronously compute the final result\n"},
                     {"select percentile(y, 50) from events group by a",
                      "(transform)\n"
                      "columns: [col(1)]\n"
                      "(grouping)\n"
                      "key: [col(0)]\n"
                      "group: reduce\n"
                      "operations: [percentile(col(1), 50, col(2))]\n"
                      "(records)\n"
                      "source id: events\n"
                      "bounds: ..\n"
                      "projection: [a, y, 1]\n"
                      "projection source: full value\n",
                      "(receive)\n"
                      "    (send)\n"
                      "    (transform)\n"
                      "    columns: [col(1)]\n"
                      "    (grouping)\n"
                      "    key: [col(0)]\n"
                      "    group: reduce\n"
                      "    operations: [percentile(col(1), 50, col(2))]\n"
                      "    (receive)\n"
                      "    merge: unordered\n"
                      "        (send)\n"
                      "        partition: unconstrained\n"
                      "        (memoize)\n"
                      "        computation key: "
                      "[p{events,(),[a,y],(),()..()},g{[col(0),col(1)],r{[Count[true]]}}]\n"
                      "        (grouping)\n"
                      "        key: [col(0), col(1)]\n"
                      "        group: reduce\n"
                      "        operations: [count(true)]\n"
                      "        (records)\n"
                      "        source id: events\n"
                      "        bounds: ..\n"
                      "        projection: [a, y]\n"
                      "        projection source: full value\n"
                      "\n"
                      "applied optimizations:\n"
                      " - propagate constant columns\n"
                      " - parallelize reducer\n"
                      " - detect cacheable aggregation\n"
                      " - asynchronously compute the final result\n"},
                 });
}

// Pass 9 runs alone here, so the expected blocks show the split itself without the later transform
// collapsing, capacities or memoizing that the golden plans include. Each case states both halves:
// what every partition computes and how the serial level combines the partial rows. Splits are
// correct only if the second half gives the same answer however the records were divided.
TEST(OptimizerParallelizeReducer, SplitsOfReductions) {
  auto ns = store();
  struct Case {
    const char* label;
    std::vector<Block> blocks;
    // Because an empty list stands for "unchanged", a case can't expect a split whose parallel
    // level has no blocks.
    std::vector<Block> partial;  // the parallel level's blocks; empty: unchanged
    std::vector<Block> serial;   // the serial level's blocks
  };
  const Reduction count = red(K::Count, {"col(0)"});
  // In the mean case, the partial row is (sum, count, number seen, count of the second reduction).
  // The mean takes three columns there but only two after merging, so the later count is col(3)
  // for the serial reducer and col(2) for the transform. With values 2 and 4 in one partition and
  // 9 in another, the rows are (6, 2, true, 2) and (9, 1, true, 1); they merge to (15, 3, 3), and
  // the transform gives 15 / 3 = 5 and 3. A wrong shift would silently read another reduction's
  // column.
  const std::vector<Case> cases = {
      // A partition's sum made absent (by another number form, an overflow) is carried to the
      // merged sum as a 128-bit integer, which makes that absent too.
      {"a sum notes whether it met a number; max needs no transform",
       {ReducerBlock{{red(K::Sum, {"col(0)"}), red(K::Max, {"col(1)"})}}},
       {ReducerBlock{{red(K::Sum, {"col(0)"}), red(K::Max, {"typeof(col(0)) = 'number'"}),
                      red(K::Max, {"col(1)"})}}},
       {ReducerBlock{{red(K::Sum, {"coalesce(col(0), if col(1) then "
                                   "170141183460469231731687303715884105728 else undefined())"}),
                      red(K::Max, {"col(2)"})}}}},
      {"a mean before a count shifts the count's columns",
       {ReducerBlock{{red(K::Mean, {"col(0)"}), count}}},
       {ReducerBlock{{red(K::Sum, {"col(0)"}), red(K::Count, {"as_number(col(0))"}),
                      red(K::Max, {"typeof(col(0)) = 'number'"}), count}}},
       {ReducerBlock{{red(K::Sum, {"coalesce(col(0), if col(2) then "
                                   "170141183460469231731687303715884105728 else undefined())"}),
                      red(K::Sum, {"col(1)"}), red(K::Sum, {"col(3)"})}},
        TransformBlock{{parse("col(0) / col(1)"), parse("coalesce(col(2), 0)")}}}},
      {"a percentile of weight 1 counts its values, grouped by them, in one count with count(*)",
       {ReducerBlock{{red(K::Count, {"true"}), red(K::Percentile, {"col(0)", "90", "1"})}}},
       {GroupingBlock{{col(0)}, Block(ReducerBlock{{red(K::Count, {"true"})}})}},
       {ReducerBlock{{red(K::Sum, {"col(1)"}), red(K::Percentile, {"col(0)", "90", "col(1)"})}},
        TransformBlock{{parse("coalesce(col(0), 0)"), col(1)}}}},
      {"filters, transforms, unnests and memoizes before the reducer run per partition; later "
       "blocks stay",
       {FilterBlock{2, parse("col(0) > 1")}, TransformBlock{{col(1)}}, UnnestBlock{1, col(0)},
        ShortCircuitingReducerBlock{
            {red(ReductionOperation::short_circuiting(ShortCircuitingOperation::Any), {"col(1)"})}},
        LimitBlock{1, 1}},
       {FilterBlock{2, parse("col(0) > 1")}, TransformBlock{{col(1)}}, UnnestBlock{1, col(0)},
        ShortCircuitingReducerBlock{{red(
            ReductionOperation::short_circuiting(ShortCircuitingOperation::Any), {"col(1)"})}}},
       {ShortCircuitingReducerBlock{
            {red(ReductionOperation::short_circuiting(ShortCircuitingOperation::Any), {"col(0)"})}},
        LimitBlock{1, 1}}},
      {"a distinct runs in each partition and again over the merged rows",
       {DistinctBlock{2, {col(0)}}},
       {DistinctBlock{2, {col(0)}}},
       {DistinctBlock{2, {col(0)}}}},
      {"a grouping by one key over a mean",
       {GroupingBlock{{col(0)}, Block(ReducerBlock{{red(K::Mean, {"col(1)"})}})}},
       {GroupingBlock{{col(0)}, Block(ReducerBlock{{red(K::Sum, {"col(1)"}),
                                                    red(K::Count, {"as_number(col(1))"}),
                                                    red(K::Max, {"typeof(col(1)) = 'number'"})}})}},
       {GroupingBlock{{col(0)},
                      Block(ReducerBlock{
                          {red(K::Sum, {"coalesce(col(1), if col(3) then "
                                        "170141183460469231731687303715884105728 else undefined())"}),
                           red(K::Sum, {"col(2)"})}})},
        TransformBlock{{col(0), parse("col(1) / col(2)")}}}},
      // Left alone.
      {"a distinct count",
       {ReducerBlock{{red(K::Sum, {"col(0)"}), red(K::CountDistinct, {"col(1)"})}}},
       {},
       {}},
      {"a distinct count in a grouping",
       {GroupingBlock{{col(0)}, Block(ReducerBlock{{red(K::KivCountDistinct, {"col(1)"})}})}},
       {},
       {}},
      {"a sort first",
       {SortBlock{2, {SortKey{col(0)}}, std::nullopt}, ReducerBlock{{count}}},
       {},
       {}},
      {"a limit first", {LimitBlock{2, 3}, ReducerBlock{{count}}}, {}, {}},
      {"a windowed grouping",
       {WindowedGroupingBlock{col(0), {}, Block(ReducerBlock{{count}})}},
       {},
       {}},
      {"no blocks", {}, {}, {}},
      {"only filters", {FilterBlock{2, parse("col(0) > 1")}}, {}, {}},
      {"a percentile of two arguments",
       {ReducerBlock{{red(K::Percentile, {"col(0)", "50"})}}},
       {},
       {}},
      // Only rows of a weight that is a whole number count: weights summed per value would
      // count rows that do not.
      {"a percentile of another weight",
       {ReducerBlock{{red(K::Percentile, {"col(0)", "50", "col(1)"})}}},
       {},
       {}},
      // Every group by value would hold a state of its own beside the count.
      {"a minimum beside a percentile",
       {ReducerBlock{{red(K::Min, {"col(1)"}), red(K::Percentile, {"col(0)", "90", "1"})}}},
       {},
       {}},
      // Grouped by the percentile's values, a partition's rows no longer come in record order.
      {"a last beside a percentile",
       {ReducerBlock{{red(K::Last, {"col(1)"}), red(K::Percentile, {"col(0)", "50", "1"})}}},
       {},
       {}},
      {"a first beside a percentile in a grouping",
       {GroupingBlock{{col(0)},
                      Block(ReducerBlock{
                          {red(kFirst, {"col(1)"}), red(K::Percentile, {"col(1)", "50", "1"})}})}},
       {},
       {}},
  };
  for (const Case& c : cases) {
    // The read has no scan direction, so every split in this table expects an unconstrained
    // partitioning. The input plan is kept for comparison with the result.
    const QueryPlan in = level(read("stream"), c.blocks);
    QueryPlan out = pass(9).rewrite_with_options(in, *ns, kParallel);
    // Whole plans are compared, so a pass that kept the blocks but touched the input or the
    // placement would also fail.
    if (c.partial.empty()) {
      EXPECT_EQ(out, in) << c.label;
      continue;
    }
    // An assertion is needed here, since std::get on the next line throws when the input is still
    // a plain read. A failure ends the test, so the cases after it don't run.
    ASSERT_TRUE(std::holds_alternative<LayerInput>(out.input)) << c.label;
    const QueryPlan& inner = *std::get<LayerInput>(out.input).plan;
    // The inner level takes over the read exactly as it was, projection included; only the blocks
    // are divided between the two levels.
    EXPECT_EQ(inner.input, in.input) << c.label;
    // The channel capacity is still unset after the split. A separate pass fills it in from the
    // partition's last block.
    EXPECT_EQ(inner.placement, (Placement{0, UnconstrainedPartitioning{}, std::nullopt}))
        << c.label;
    EXPECT_EQ(inner.blocks, std::deque<Block>(c.partial.begin(), c.partial.end())) << c.label;
    // Without a placement the outer level is serial: it runs once over the merged rows. If it were
    // parallel too, each copy would combine only part of the partial results.
    EXPECT_EQ(out.placement, std::nullopt) << c.label;
    EXPECT_EQ(out.blocks, std::deque<Block>(c.serial.begin(), c.serial.end())) << c.label;
    // Equality only shows that the result matches a hand-written expectation, which may itself be
    // inconsistent. Verifying each level also checks the produced plan on its own terms.
    expect_every_level_verifies(out, c.label);
  }
}

// Two questions are covered: how the partitioning is chosen once a reducer is split, and which
// levels are never split although their reducer could be.
TEST(OptimizerParallelizeReducer, PartitioningAndWhenItStaysSerial) {
  auto ns = store();
  // A count splits whenever the surroundings permit it. Any unchanged plan below is thus due to
  // the options, the source, the placement or the input kind, and not to the reduction.
  const std::vector<Block> blocks = {ReducerBlock{{red(K::Count, {"col(0)"})}}};
  // A fixed scan direction partitions incrementally in that direction and merges in order.
  QueryPlan out = pass(9).rewrite_with_options(
      level(read("stream", {"a"}, std::nullopt, ScanDirection::Backwards), blocks), *ns, kParallel);
  // A count doesn't depend on record order, yet the partitioning still follows the read's
  // direction: the pass goes by the direction and not by what the reducer needs. For a first the
  // order is essential, because an unordered merge could deliver a later partition's row ahead of
  // an earlier one and so change the result.
  ASSERT_TRUE(std::holds_alternative<LayerInput>(out.input));
  EXPECT_EQ(std::get<LayerInput>(out.input).plan->placement,
            (Placement{Placement::kSequentialMerge,
                       IncrementalPartitioning{ScanDirection::Backwards}, std::nullopt}));

  struct Case {
    const char* label;
    QueryPlan plan;
    OptimizerOptions options;
  };
  // Adding a default placement is enough to mark the level as already parallel. Splitting it again
  // would put a second set of partitions below the first.
  QueryPlan parallel = level(read("stream"), blocks);
  parallel.placement = Placement{};
  // The table varies one condition at a time from a setup that would split. The unregistered name
  // must pass through unchanged and not cause a failure in the optimizer. A level over another
  // level has no source of its own to partition, so it stays whole even though the level below
  // reads a partition-aware source.
  const std::vector<Case> unchanged = {
      {"serial", level(read("stream"), blocks), kSerial},
      {"background", level(read("stream"), blocks), kBackground},
      {"not partition-aware", level(read("plain"), blocks), kParallel},
      {"not registered", level(read("nosuch"), blocks), kParallel},
      {"already parallel", parallel, kParallel},
      {"a delete", level(DeleteInput{"stream", std::nullopt, {}, {}, {}}, blocks), kParallel},
      {"a nested level", nested(level(read("stream")), blocks), kParallel},
  };
  // The options come from each case because the serial and background cases differ from a
  // splitting one in nothing else.
  for (const Case& c : unchanged)
    EXPECT_EQ(pass(9).rewrite_with_options(c.plan, *ns, c.options), c.plan) << c.label;
}

// Bounds are half-open: ids from 100 up to but not including 200 print as [100..200), and just the
// unrelated comparison stays in the condition. A contradiction such as above 5 and below 3 becomes
// the empty range [0..0) with no condition left. In the last statement the read is reversed before
// the split: with records 1 to 6, partitions run 6, 5, 4 and then 3, 2, 1, and the sequential
// merge lets the serial first pick the value of record 6, which is what last gave forwards.
TEST(OptimizerIdBounds, GoldenPlans) {
  expect_goldens(store,
                 {
                     {"select a from events where id() >= 100 and level = 'x' and id() < 200",
                      "(records)\n"
                      "source id: events\n"
                      "bounds: ..\n"
                      "condition: (id() >= 100) and ((level = 'x') and (id() < 200))\n"
                      "condition source: full value\n"
                      "projection: [a]\n"
                      "projection source: full value\n",
                      "(receive)\n"
                      "merge: unordered\n"
                      "    (send)\n"
                      "    partition: unconstrained\n"
                      "    (records)\n"
                      "    source id: events\n"
                      "    bounds: [100..200)\n"
                      "    condition: level = 'x'\n"
                      "    condition source: full value\n"
                      "    projection: [a]\n"
                      "    projection source: full value\n"
                      "\n"
                      "applied optimizations:\n"
                      " - convert `id()` comparisons to producer bounds\n"
                      " - parallelize producer layer\n"},
                     {"select a from events where id() > 5 and id() < 3",
                      "(records)\n"
                      "source id: events\n"
                      "bounds: ..\n"
                      "condition: (id() > 5) and (id() < 3)\n"
                      "condition source: full value\n"
                      "projection: [a]\n"
                      "projection source: full value\n",
                      "(receive)\n"
                      "merge: unordered\n"
                      "    (send)\n"
                      "    partition: unconstrained\n"
                      "    (records)\n"
                      "    source id: events\n"
                      "    bounds: [0..0)\n"
                      "    projection: [a]\n"
                      "    projection source: full value\n"
                      "\n"
                      "applied optimizations:\n"
                      " - convert `id()` comparisons to producer bounds\n"
                      " - parallelize producer layer\n"},
                     {"select last(x), count(x) from events",
                      "(reduce)\n"
                      "operations: [last(col(0)), count(col(0))]\n"
                      "(records)\n"
                      "source id: events\n"
                      "bounds: ..\n"
                      "scan direction: forwards\n"
                      "projection: [x]\n"
                      "projection source: full value\n",
                      "(receive)\n"
                      "    (send)\n"
                      "    (transform)\n"
                      "    columns: [col(0), coalesce(col(1), 0)]\n"
                      "    (reduce)\n"
                      "    operations: [first(col(0)), sum(col(1))]\n"
                      "    (receive)\n"
                      "    merge: sequential\n"
                      "        (send)\n"
                      "        partition: incremental backwards\n"
                      "        capacity: 1\n"
                      "        (reduce)\n"
                      "        operations: [first(col(0)), count(col(0))]\n"
                      "        (records)\n"
                      "        source id: events\n"
                      "        bounds: ..\n"
                      "        scan direction: backwards\n"
                      "        projection: [x]\n"
                      "        projection source: full value\n"
                      "\n"
                      "applied optimizations:\n"
                      " - switch `last()` to `first()` with backwards scan direction\n"
                      " - parallelize reducer\n"
                      " - compute parallel channel capacity\n"
                      " - asynchronously compute the final result\n"},
                 });
}

// extract_id_bounds changes both arguments in place. Comparisons it can express as a range leave
// the condition and narrow the bounds; the other conjuncts stay, and the condition becomes empty
// when nothing is left. Records selected by the remaining condition within the bounds must be the
// same as those the full condition selected.
TEST(OptimizerIdBounds, ComparisonsFoldedIntoBounds) {
  // This is the decimal text of ~u128(0), the largest id. It is a string because the conditions
  // are parsed from text. Ids have no successor beyond it, which makes it the edge case for
  // comparisons whose bound is one higher than the constant.
  const std::string max = "340282366920938463463374607431768211455";
  struct Case {
    std::string condition;
    // The text is in printed form, with the parentheses the printer adds, so it also pins how the
    // remaining conjuncts are joined again.
    std::optional<std::string> rest;  // the condition left, none when everything folded
    IdBounds bounds;
  };
  const IdBound unbounded{};
  // Starts are inclusive and ends exclusive in all expected bounds. Strict and non-strict
  // comparisons are brought to this one form by adding one where needed: `id() > 10` starts at 11,
  // and `id() <= 20` ends at 21.
  auto from = [](u128 v) { return IdBound{IdBound::Kind::Included, v}; };
  auto to = [](u128 v) { return IdBound{IdBound::Kind::Excluded, v}; };
  // With the constant on the left the comparison is mirrored, so `10 < id() and 20 >= id()` gives
  // 11 up to 21. `id() = 7` gives 7 up to 8. At the largest id, adding one would overflow: `>` and
  // `<=` therefore stay in the condition, while `=` needs no end because a start at that id
  // already admits nothing else. A start at the maximum with an end of 5 is an empty range,
  // written as 0 to 0. The constant 3.0 counts as a whole number, but 1.5 and -1 are no ids and
  // leave their comparisons in place.
  const std::vector<Case> cases = {
      {"id() >= 100 and level = 'x' and id() < 200", "level = 'x'", {from(100), to(200)}},
      {"id() > 5 and id() < 3", std::nullopt, {from(0), to(0)}},
      {"id() = 7", std::nullopt, {from(7), to(8)}},
      {"7 = id()", std::nullopt, {from(7), to(8)}},
      {"10 < id() and 20 >= id()", std::nullopt, {from(11), to(21)}},
      {"id() <= 9 and a", "a", {unbounded, to(10)}},
      {"id() >= 3.0", std::nullopt, {from(3), unbounded}},
      // The maximum id: `=` folds without an end, `<` with `5` keeps the range empty.
      {"id() < 5 and id() = " + max, std::nullopt, {from(0), to(0)}},
      {"id() = " + max, std::nullopt, {from(~u128(0)), unbounded}},
      {"id() > " + max, "id() > " + max, {}},
      {"id() <= " + max + " and id() >= 2", "id() <= " + max, {from(2), unbounded}},
      // Not constant ids, not comparisons of id(), not conjuncts.
      {"id() > 1.5", "id() > 1.5", {}},
      {"id() > -1", "id() > -1", {}},
      {"id() > a", "id() > a", {}},
      {"id() <> 4", "id() <> 4", {}},
      {"id() = 4 or id() = 5", "(id() = 4) or (id() = 5)", {}},
      {"a and b and c and id() = 1", "a and (b and c)", {from(1), to(2)}},
  };
  for (const Case& c : cases) {
    std::optional<Expression> condition = parse(c.condition);
    // Each case needs fresh, unbounded bounds. If they were declared outside the loop, those set
    // by one case would stop the next from folding anything, as the check after the loop shows.
    IdBounds bounds;
    extract_id_bounds(condition, bounds);
    // Both sides are optional texts, so a fully folded condition compares equal to a case without
    // a rest, and source is never called on an empty condition.
    EXPECT_EQ(condition ? std::optional<std::string>(source(*condition)) : std::nullopt, c.rest)
        << c.condition;
    EXPECT_EQ(bounds, c.bounds) << c.condition;
  }
  // A read that has bounds already keeps its whole condition.
  std::optional<Expression> condition = parse("id() = 1");
  // One bounded end is enough to prevent folding. The values contradict each other, 1 lying below
  // the start of 5, so any attempt to combine them would show up in the bounds or in the
  // condition. Keeping both is still correct: the condition continues to filter the records the
  // range lets through.
  IdBounds bounds{from(5), unbounded};
  extract_id_bounds(condition, bounds);
  EXPECT_EQ(source(*condition), "id() = 1");
  EXPECT_EQ(bounds, (IdBounds{from(5), unbounded}));
}

// Pass 6 applies the folding to whole plans. It may drop a comparison only if the source honours
// the range that replaces it, so the source's id-range flag decides.
TEST(OptimizerIdBounds, OnlyReadsAndDeletesOfIdRangeAwareSources) {
  auto ns = store();
  // One conjunct folds and one doesn't, which shows that the pass stores the new bounds and also
  // writes the shortened condition back into the read.
  const QueryPlan ranged = level(read("ranged", {"a"}, "id() = 3 and a"));
  QueryPlan out = pass(6).rewrite(ranged, *ns);
  EXPECT_EQ(std::get<ReadInput>(out.input).bounds.start, (IdBound{IdBound::Kind::Included, 3}));
  EXPECT_EQ(source(*std::get<ReadInput>(out.input).condition), "a");
  QueryPlan del = pass(6).rewrite(level(DeleteInput{"ranged", parse("id() < 3"), {}, {}, {}}), *ns);
  // The comparison folds completely, so the delete ends up without a condition and the end bound
  // is all that limits it. Both are checked together, since losing the bound while dropping the
  // condition would delete records from id 3 onwards as well.
  EXPECT_EQ(std::get<DeleteInput>(del.input).bounds.end, (IdBound{IdBound::Kind::Excluded, 3}));
  EXPECT_FALSE(std::get<DeleteInput>(del.input).condition);
  // These sources don't announce that they honour id ranges: stream has another flag, plain has
  // none, and nosuch can't be asked. Moving `id() = 3` into bounds that a source ignores would
  // return records the statement excludes.
  for (const char* name : {"stream", "plain", "nosuch"}) {
    const QueryPlan p = level(read(name, {"a"}, "id() = 3"));
    EXPECT_EQ(pass(6).rewrite(p, *ns), p) << name;
  }
}

// Pass 5 replaces a comparison of an id's text with a comparison of the id itself. It works on a
// source without reader flags, because the new condition is still an ordinary condition. Only the
// following step, turning it into bounds, depends on the source.
TEST(OptimizerIdBounds, EventIdLiteralsBecomeIdComparisons) {
  auto ns = store();
  // The string has exactly 32 hexadecimal digits, the length a literal needs to be converted. The
  // variations below remove, add or replace one character of it to reach each side of that rule.
  const std::string digits = "0000000000000001000000000000000a";
  // The helper runs the pass over a read with the given condition and returns the resulting
  // condition as text. It dereferences the condition without a check, which relies on pass 5
  // rewriting a condition and not removing it.
  auto converted = [&](std::string condition) {
    QueryPlan out = pass(5).rewrite(level(read("plain", {"a"}, condition)), *ns);
    return source(*std::get<ReadInput>(out.input).condition);
  };
  const std::string id = converted("kiv_id(id()) = 'event-" + digits + "'");
  // The prefix `id() = ` is seven characters long, so the text from position 7 onwards is the
  // constant alone. The test requires it to be a whole number because that is the kind of constant
  // the id-bound folding accepts; any other form would leave the comparison in the condition. The
  // numeric value itself isn't pinned.
  EXPECT_TRUE(id.starts_with("id() = ")) << id;
  EXPECT_TRUE(constant_whole_number(parse(id.substr(7)))) << id;
  // Each near miss breaks one requirement: 31 digits, 33 digits, a misspelt prefix, a character
  // that is not a hexadecimal digit at the right length, the literal on the left, and an operator
  // other than equality.
  for (const std::string& unchanged :
       {"kiv_id(id()) = 'event-" + digits.substr(1) + "'", "kiv_id(id()) = 'event-" + digits + "0'",
        "kiv_id(id()) = 'evant-" + digits + "'", "kiv_id(id()) = 'event-" + digits.substr(1) + "g'",
        "'event-" + digits + "' = kiv_id(id())", "kiv_id(id()) < 'event-" + digits + "'"}) {
    // The expected text is parsed and printed as well, so differences in spacing or parentheses
    // between the written and the printed form don't count as a rewrite.
    EXPECT_EQ(converted(unchanged), source(parse(unchanged))) << unchanged;
  }
  // Deletes too; blocks are not conditions of the read.
  QueryPlan del = pass(5).rewrite(
      level(DeleteInput{"plain", parse("kiv_id(id()) = 'event-" + digits + "'"), {}, {}, {}}), *ns);
  // The delete must end with the same text as the read, which shows that one conversion serves
  // both inputs.
  EXPECT_EQ(source(*std::get<DeleteInput>(del.input).condition), id);
  const QueryPlan filter =
      level(read("plain"), {FilterBlock{2, parse("kiv_id(id()) = 'event-" + digits + "'")}});
  EXPECT_EQ(pass(5).rewrite(filter, *ns), filter);
}

// Reading backwards makes the last record of a forward scan arrive first, so first over the
// reversed read gives the answer of last. Direction and reduction must change together; either
// change alone would return the value from the wrong end.
TEST(OptimizerIdBounds, LastBecomesFirstOverABackwardsRead) {
  auto ns = store();
  const Reduction last = red(K::Last, {"col(0)"});
  const Reduction count = red(K::Count, {"col(0)"});
  const Reduction first = red(kFirst, {"col(0)"});
  QueryPlan out =
      pass(7).rewrite(level(read("ranged", {"a"}, std::nullopt, ScanDirection::Forwards),
                            {ReducerBlock{{last, count}}, LimitBlock{2, 1}}),
                      *ns);
  // The count beside it is kept, since it gives the same result in either direction, and so is the
  // limit after the reducer.
  EXPECT_EQ(std::get<ReadInput>(out.input).scan_direction, ScanDirection::Backwards);
  EXPECT_EQ(out.blocks.front(), Block(ReducerBlock{{first, count}}));
  out = pass(7).rewrite(level(read("ranged", {"a", "b"}, std::nullopt, ScanDirection::Forwards),
                              {GroupingBlock{{col(1)}, Block(ReducerBlock{{last}})}}),
                        *ns);
  // The swap also works inside a grouping: within every group the rows are reversed in the same
  // way, so each group's first row is its former last one.
  EXPECT_EQ(out.blocks.front(), Block(GroupingBlock{{col(1)}, Block(ReducerBlock{{first}})}));

  struct Case {
    const char* label;
    QueryPlan plan;
  };
  // A first beside the last would itself end up at the wrong end once the read is reversed.
  // Without a last there is nothing to gain, and a source that isn't sort-direction aware can't be
  // asked to scan backwards. The pass also requires an explicit forwards direction and the reducer
  // as the front block, so the filter case stays although a filter keeps the row order.
  const std::vector<Case> unchanged = {
      {"a first beside the last",
       level(read("ranged", {"a"}, std::nullopt, ScanDirection::Forwards),
             {ReducerBlock{{first, last}}})},
      {"no last", level(read("ranged", {"a"}, std::nullopt, ScanDirection::Forwards),
                        {ReducerBlock{{count}}})},
      {"no fixed direction", level(read("ranged", {"a"}), {ReducerBlock{{last}}})},
      {"backwards already", level(read("ranged", {"a"}, std::nullopt, ScanDirection::Backwards),
                                  {ReducerBlock{{last}}})},
      {"not the front block", level(read("ranged", {"a"}, std::nullopt, ScanDirection::Forwards),
                                    {FilterBlock{1, parse("col(0)")}, ReducerBlock{{last}}})},
      {"not sort-direction aware",
       level(read("stream", {"a"}, std::nullopt, ScanDirection::Forwards), {ReducerBlock{{last}}})},
  };
  // Comparing the whole plan also catches a half-done rewrite, such as a reversed read whose
  // reducer still says last.
  for (const Case& c : unchanged) EXPECT_EQ(pass(7).rewrite(c.plan, *ns), c.plan) << c.label;
}

// Filtering earlier means fewer rows to sort or deduplicate, but a filter may pass a block only if
// the surviving rows are the same in either order. At the source, the filter's column references
// are replaced by the projection expressions that produced them.
TEST(OptimizerFilterPushDown, FiltersMoveTowardsTheSource) {
  auto ns = store();
  const Block sort = SortBlock{2, {SortKey{col(0)}}, std::nullopt};
  // The limit is what makes this sort a barrier. Filtering afterwards keeps at most 10 of the top
  // rows; filtering before would let rows ranked below the tenth take the places of those removed,
  // and so give a different result.
  const Block top = SortBlock{2, {SortKey{col(0)}}, 10};
  // Column 1 is b in the default projection, which is why the condition reads `b > 1` once the
  // filter has reached the read.
  const Block filter = FilterBlock{2, parse("col(1) > 1")};
  struct Case {
    const char* label;
    std::vector<Block> blocks;
    std::optional<std::string> condition;  // of the read afterwards
    std::vector<Block> left;               // the blocks afterwards
  };
  // A transform changes what a column number refers to, and a reducer's columns don't exist before
  // it, so the filter stops at both. A sort without a limit, a reversal and this distinct let it
  // through.
  const std::vector<Case> cases = {
      {"past a sort into the read, the column replaced by its projection",
       {sort, filter},
       "b > 1",
       {sort}},
      {"past a distinct and a reversal",
       {DistinctBlock{2, {col(0)}}, ReverseBlock{2}, filter},
       "b > 1",
       {DistinctBlock{2, {col(0)}}, ReverseBlock{2}}},
      {"not past a sort with a limit", {top, filter}, std::nullopt, {top, filter}},
      {"not past a transform",
       {TransformBlock{{col(1), col(0)}}, filter},
       std::nullopt,
       {TransformBlock{{col(1), col(0)}}, filter}},
      {"not past a reducer",
       {ReducerBlock{{red(K::Count, {"col(0)"})}}, FilterBlock{1, parse("col(0) > 1")}},
       std::nullopt,
       {ReducerBlock{{red(K::Count, {"col(0)"})}}, FilterBlock{1, parse("col(0) > 1")}}},
      // The later filter stops at the earlier one; the earlier one moves into the read.
      {"two filters", {FilterBlock{2, parse("col(0) = 1")}, filter}, "a = 1", {filter}},
  };
  for (const Case& c : cases) {
    QueryPlan out = pass(14).rewrite(level(read("plain"), c.blocks), *ns);
    const auto& r = std::get<ReadInput>(out.input);
    // These reads start without a condition, so an absent value means that no filter reached the
    // source.
    EXPECT_EQ(r.condition ? std::optional<std::string>(source(*r.condition)) : std::nullopt,
              c.condition)
        << c.label;
    EXPECT_EQ(out.blocks, std::deque<Block>(c.left.begin(), c.left.end())) << c.label;
  }

  // A second run moves the other filter; the one merged first is on the left, after the read's
  // own condition.
  QueryPlan twice =
      level(read("plain", {"a", "b"}, "c"), {FilterBlock{2, parse("col(0) = 1")}, filter});
  // One run merges a single filter into the read. Pass 14 joins `a = 1` to the read's own
  // condition c, which leaves the other filter directly in front of the source; pass 18 runs the
  // same rewrite again and joins `b > 1`. The nesting of the printed condition shows this order.
  twice = pass(18).rewrite(pass(14).rewrite(twice, *ns), *ns);
  EXPECT_TRUE(twice.blocks.empty());
  EXPECT_EQ(source(*std::get<ReadInput>(twice.input).condition), "(c and (a = 1)) and (b > 1)");

  // From the front of a level over a nested level into the inner read, past the inner sort.
  QueryPlan p = nested(level(read("plain"), {sort}), {filter, LimitBlock{2, 5}});
  // A filter at the front of the outer level sees the inner level's output rows, so it can be
  // added to the end of the inner blocks with the same column numbers. From there it moves on past
  // the sort as within one level. The outer limit follows the filter and has to stay behind.
  QueryPlan out = pass(14).rewrite(p, *ns);
  EXPECT_EQ(out.blocks, (std::deque<Block>{LimitBlock{2, 5}}));
  const QueryPlan& inner = *std::get<LayerInput>(out.input).plan;
  EXPECT_EQ(inner.blocks, (std::deque<Block>{sort}));
  EXPECT_EQ(source(*std::get<ReadInput>(inner.input).condition), "b > 1");
  // ...and stopped at the inner level's transform.
  out = pass(14).rewrite(nested(level(read("plain"), {TransformBlock{{col(1), col(0)}}}), {filter}),
                         *ns);
  // The filter has left the outer level but rests behind the transform, where col(1) still names
  // the transform's second output. Ahead of the transform the same number would name a different
  // value.
  EXPECT_TRUE(out.blocks.empty());
  EXPECT_EQ(std::get<LayerInput>(out.input).plan->blocks,
            (std::deque<Block>{TransformBlock{{col(1), col(0)}}, filter}));
  expect_every_level_verifies(out, "nested");

  // Deletes, procedures and levels without a source keep their filters.
  for (PlanInput input : {PlanInput(DeleteInput{"plain", std::nullopt, {}, {}, {}}),
                          PlanInput(ExecInput{"sp", {}, 2}), PlanInput(NoSourceInput{})}) {
    // The filter still passes the sort and ends up in front; what doesn't happen is the last step
    // of merging it into the input. That is why the blocks are compared with a reordered list and
    // not the whole plan with its old self.
    const QueryPlan kept = level(input, {sort, filter});
    EXPECT_EQ(pass(14).rewrite(kept, *ns).blocks, (std::deque<Block>{filter, sort}));
  }
}

TEST(OptimizerFilterPushDown, GoldenSortThenFilterMergedIntoTheRead) {
  auto ns = store();
  // Blocks are listed from the source outwards, whereas the plan text starts with the last one, so
  // the filter given second here is printed first.
  QueryPlan p = level(read("plain", {"a"}),
                      {SortBlock{1, {SortKey{col(0), SortDirection::Descending}}, std::nullopt},
                       FilterBlock{1, parse("col(0) > 1")}});
  EXPECT_EQ(
      explain_text(p),
      "(filter)\ncondition: col(0) > 1\n(sort)\nkey: [col(0) desc]\n"
      "(records)\nsource id: plain\nbounds: ..\nprojection: [a]\nprojection source: full value\n");
  // Once the filter is in the read, a line naming what the condition is evaluated on appears too.
  // The sort and its descending key are untouched.
  EXPECT_EQ(explain_text(pass(14).rewrite(p, *ns)),
            "(sort)\nkey: [col(0) desc]\n"
            "(records)\nsource id: plain\nbounds: ..\ncondition: a > 1\ncondition source: full "
            "value\nprojection: [a]\nprojection source: full value\n");
}

// In the first statement the empty grouping becomes a transform of its keys plus a distinct. The
// keys are exactly the two columns read, so that transform is an identity and is dropped; the
// later one stays, as it narrows two columns to one. In the third, the split leaves the transform
// (col(0), col(1), coalesce(col(2), 0)) before the statement's own [col(2)], and substituting one
// into the other leaves only the coalesce.
TEST(OptimizerBlockSimplifications, GoldenPlans) {
  expect_goldens(store,
                 {
                     {"select a from plain group by a, b",
                      "(transform)\n"
                      "columns: [col(0)]\n"
                      "(grouping)\n"
                      "key: [col(0), col(1)]\n"
                      "group: reduce\n"
                      "operations: []\n"
                      "(records)\n"
                      "source id: plain\n"
                      "bounds: ..\n"
                      "projection: [a, b]\n"
                      "projection source: full value\n",
                      "(receive)\n"
                      "    (send)\n"
                      "    (transform)\n"
                      "    columns: [col(0)]\n"
                      "    (distinct)\n"
                      "    on: [col(0), col(1)]\n"
                      "    (records)\n"
                      "    source id: plain\n"
                      "    bounds: ..\n"
                      "    projection: [a, b]\n"
                      "    projection source: full value\n"
                      "\n"
                      "applied optimizations:\n"
                      " - convert empty grouping to distinct\n"
                      " - drop identity transforms\n"
                      " - asynchronously compute the final result\n"},
                     {"select any(x), first(y) from plain",
                      "(reduce)\n"
                      "operations: [any(col(0)), first(col(1))]\n"
                      "(records)\n"
                      "source id: plain\n"
                      "bounds: ..\n"
                      "scan direction: forwards\n"
                      "projection: [x, y]\n"
                      "projection source: full value\n",
                      "(receive)\n"
                      "    (send)\n"
                      "    (short-circuiting reduce)\n"
                      "    operations: [any(col(0)), first(col(1))]\n"
                      "    (records)\n"
                      "    source id: plain\n"
                      "    bounds: ..\n"
                      "    scan direction: forwards\n"
                      "    projection: [x, y]\n"
                      "    projection source: full value\n"
                      "\n"
                      "applied optimizations:\n"
                      " - identify short-circuiting reducers\n"
                      " - asynchronously compute the final result\n"},
                     {"select count(x) from events group by a, b",
                      "(transform)\n"
                      "columns: [col(2)]\n"
                      "(grouping)\n"
                      "key: [col(0), col(1)]\n"
                      "group: reduce\n"
                      "operations: [count(col(2))]\n"
                      "(records)\n"
                      "source id: events\n"
                      "bounds: ..\n"
                      "projection: [a, b, x]\n"
                      "projection source: full value\n",
                      "(receive)\n"
                      "    (send)\n"
                      "    (transform)\n"
                      "    columns: [coalesce(col(2), 0)]\n"
                      "    (grouping)\n"
                      "    key: [col(0), col(1)]\n"
                      "    group: reduce\n"
                      "    operations: [sum(col(2))]\n"
                      "    (receive)\n"
                      "    merge: unordered\n"
                      "        (send)\n"
                      "        partition: unconstrained\n"
                      "        (memoize)\n"
                      "        computation key: "
                      "[p{events,(),[a,b,x],(),()..()},g{[col(0),col(1)],r{[Count[col(2)]]}}]\n"
                      "        (grouping)\n"
                      "        key: [col(0), col(1)]\n"
                      "        group: reduce\n"
                      "        operations: [count(col(2))]\n"
                      "        (records)\n"
                      "        source id: events\n"
                      "        bounds: ..\n"
                      "        projection: [a, b, x]\n"
                      "        projection source: full value\n"
                      "\n"
                      "applied optimizations:\n"
                      " - parallelize reducer\n"
                      " - collapse adjacent transforms\n"
                      " - detect cacheable aggregation\n"
                      " - asynchronously compute the final result\n"},
                 });
}

// Four passes share one table, since each takes a list of blocks and returns a simpler one with
// the same rows: 11 replaces empty groupings, 12 marks reducers that can stop early, 13 merges
// adjacent transforms and 17 removes identities.
TEST(OptimizerBlockSimplifications, Rewrites) {
  auto ns = store();
  const Reduction any =
      red(ReductionOperation::short_circuiting(ShortCircuitingOperation::Any), {"col(0)"});
  const Reduction all =
      red(ReductionOperation::short_circuiting(ShortCircuitingOperation::All), {"col(0)"});
  const Reduction first = red(kFirst, {"col(1)"});
  const Reduction count = red(K::Count, {"col(0)"});
  struct Case {
    const char* label;
    // Selecting the pass per case keeps the results apart. Case 11 of the two keys, for example,
    // still shows the transform it introduces, which another pass might remove.
    size_t pass;
    std::vector<Block> blocks;
    std::vector<Block> out;
  };
  // Collapsing substitutes earlier outputs into later expressions. For three transforms over a row
  // (a, b), the first gives (b, a), the second (a, b * 2) and the third a - b * 2, which in terms
  // of the original row is `col(0) - (col(1) * 2)`. An identity must cover the full row: col(0),
  // col(1) over three columns drops the third and so has an effect. A reducer short-circuits only
  // if all its operations do, as a count has to see every row; an empty reducer meets this
  // trivially.
  const std::vector<Case> cases = {
      {"an empty grouping by two keys",
       11,
       {GroupingBlock{{parse("col(1) + 1"), col(0)}, Block(ReducerBlock{})}, LimitBlock{2, 3}},
       {TransformBlock{{parse("col(1) + 1"), col(0)}}, DistinctBlock{2, {col(0), col(1)}},
        LimitBlock{2, 3}}},
      {"a grouping with reductions stays",
       11,
       {GroupingBlock{{col(0)}, Block(ReducerBlock{{count}})}},
       {GroupingBlock{{col(0)}, Block(ReducerBlock{{count}})}}},
      {"a grouping over a limit stays",
       11,
       {GroupingBlock{{col(0)}, Block(LimitBlock{2, 1})}},
       {GroupingBlock{{col(0)}, Block(LimitBlock{2, 1})}}},
      {"any and first short-circuit",
       12,
       {ReducerBlock{{any, first}}},
       {ShortCircuitingReducerBlock{{any, first}}}},
      {"any and count do not", 12, {ReducerBlock{{any, count}}}, {ReducerBlock{{any, count}}}},
      {"an empty reducer does", 12, {ReducerBlock{}}, {ShortCircuitingReducerBlock{}}},
      {"inside a grouping and a windowed grouping",
       12,
       {GroupingBlock{{col(1)}, Block(ReducerBlock{{all}})},
        WindowedGroupingBlock{col(0), {}, Block(ReducerBlock{{all}})}},
       {GroupingBlock{{col(1)}, Block(ShortCircuitingReducerBlock{{all}})},
        WindowedGroupingBlock{col(0), {}, Block(ShortCircuitingReducerBlock{{all}})}}},
      {"two transforms",
       13,
       {TransformBlock{{col(1), col(0)}}, TransformBlock{{parse("col(1) + 1")}}},
       {TransformBlock{{parse("col(0) + 1")}}}},
      {"three transforms, and a block after them",
       13,
       {TransformBlock{{col(1), col(0)}}, TransformBlock{{col(1), parse("col(0) * 2")}},
        TransformBlock{{parse("col(0) - col(1)")}}, LimitBlock{1, 1}},
       {TransformBlock{{parse("col(0) - (col(1) * 2)")}}, LimitBlock{1, 1}}},
      {"transforms apart stay apart",
       13,
       {TransformBlock{{col(1), col(0)}}, LimitBlock{2, 1}, TransformBlock{{col(1)}}},
       {TransformBlock{{col(1), col(0)}}, LimitBlock{2, 1}, TransformBlock{{col(1)}}}},
      {"an identity over the two read columns",
       17,
       {TransformBlock{{col(0), col(1)}}, LimitBlock{2, 1}},
       {LimitBlock{2, 1}}},
      {"a swap stays", 17, {TransformBlock{{col(1), col(0)}}}, {TransformBlock{{col(1), col(0)}}}},
      {"a prefix of a wider row stays",
       17,
       {TransformBlock{{col(0), col(1), col(1)}}, TransformBlock{{col(0), col(1)}}},
       {TransformBlock{{col(0), col(1), col(1)}}, TransformBlock{{col(0), col(1)}}}},
      {"an identity after a reducer",
       17,
       {ReducerBlock{{count}}, TransformBlock{{col(0)}}},
       {ReducerBlock{{count}}}},
  };
  for (const Case& c : cases) {
    QueryPlan out = pass(c.pass).rewrite(level(read("plain"), c.blocks), *ns);
    EXPECT_EQ(out.blocks, std::deque<Block>(c.out.begin(), c.out.end())) << c.label;
    // Removing or merging blocks changes the row width that the following blocks see, so the
    // remaining ones are verified against their new neighbours.
    expect_every_level_verifies(out, c.label);
  }
}

// The first statement shows a chain in which each pass opens the way for the next. Once the sort
// on id() is replaced by a backwards scan, nothing refers to the id() column and it is dropped;
// the final transform of col(0) then covers the whole one-column row and goes as an identity. In
// the second statement the sort stays, because several ids can share a timestamp and their order
// is decided by a.
TEST(OptimizerScanDirectionFromIdOrdering, GoldenPlans) {
  expect_goldens(store, {
                            {"select a from ranged order by id() desc limit 10",
                             "(transform)\n"
                             "columns: [col(0)]\n"
                             "(sort)\n"
                             "key: [col(1) desc]\n"
                             "limit: 10\n"
                             "(records)\n"
                             "source id: ranged\n"
                             "bounds: ..\n"
                             "projection: [a, id()]\n"
                             "projection source: full value\n",
                             "(receive)\n"
                             "    (send)\n"
                             "    (limit)\n"
                             "    limit: 10\n"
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
                             " - asynchronously compute the final result\n"},
                            {"select a from ranged order by timestamp(id()), a",
                             "(transform)\n"
                             "columns: [col(0)]\n"
                             "(sort)\n"
                             "key: [col(1) asc, col(0) asc]\n"
                             "(records)\n"
                             "source id: ranged\n"
                             "bounds: ..\n"
                             "projection: [a, timestamp(id())]\n"
                             "projection source: full value\n",
                             "(receive)\n"
                             "    (send)\n"
                             "    (transform)\n"
                             "    columns: [col(0)]\n"
                             "    (sort)\n"
                             "    key: [col(1) asc, col(0) asc]\n"
                             "    (records)\n"
                             "    source id: ranged\n"
                             "    bounds: ..\n"
                             "    projection: [a, timestamp(id())]\n"
                             "    projection source: full value\n"
                             "\n"
                             "applied optimizations:\n"
                             " - asynchronously compute the final result\n"},
                        });
}

// A sort is redundant when the source can deliver records in id order already. The pass then sets
// the scan direction on the read and leaves only the sort's limit behind as a block.
TEST(OptimizerScanDirectionFromIdOrdering, SortsOnTheIdBecomeTheReadDirection) {
  auto ns = store();
  // Rows have three columns here, so this filter and the sorts built below carry a width of 3. The
  // unnest adds a column, and the sort and limit that follow it must use 4.
  const Block filter = FilterBlock{3, parse("col(2) > 1")};
  const Block unnest = UnnestBlock{3, col(2)};
  // The limit defaults to none, which makes the sort vanish completely when it is rewritten; with
  // a limit, a limit block takes its place.
  auto sort = [](std::vector<SortKey> key, std::optional<uint64_t> limit = std::nullopt) {
    return Block(SortBlock{3, std::move(key), limit});
  };
  const SortKey id_desc{col(0), SortDirection::Descending};
  const SortKey ts_asc{col(1), SortDirection::Ascending};
  const SortKey other{col(2), SortDirection::Ascending};
  struct Case {
    const char* label;
    std::vector<Block> blocks;
    // When this is empty the case is compared with its own input, and `out` isn't looked at.
    std::optional<ScanDirection> direction;  // none: the level is unchanged
    std::vector<Block> out;
  };
  // Descending order maps to a backwards scan and ascending to a forwards one. Timestamps never
  // run against the ids, so a lone timestamp key works as well. A filter or an unnest in front
  // keeps the scan order and may stay there. With a filter in front, though, a sort of two keys is
  // left as it is, even if its first key is the id.
  const std::vector<Case> cases = {
      {"id() descending with a limit",
       {sort({id_desc}, 10), TransformBlock{{col(2)}}},
       ScanDirection::Backwards,
       {LimitBlock{3, 10}, TransformBlock{{col(2)}}}},
      {"without a limit, no block in its place", {sort({id_desc})}, ScanDirection::Backwards, {}},
      {"a filter stays first",
       {filter, sort({id_desc}, 10)},
       ScanDirection::Backwards,
       {filter, LimitBlock{3, 10}}},
      {"an unnest stays first",
       {unnest, SortBlock{4, {id_desc}, 10}},
       ScanDirection::Backwards,
       {unnest, LimitBlock{4, 10}}},
      {"a unique id decides alone: its further keys go with the sort",
       {sort({id_desc, other})},
       ScanDirection::Backwards,
       {}},
      {"timestamp(id()) alone", {sort({ts_asc}, 4)}, ScanDirection::Forwards, {LimitBlock{3, 4}}},
      // Records of one timestamp are still ordered by the further key.
      {"timestamp(id()) with a further key", {sort({ts_asc, other})}, std::nullopt, {}},
      {"a filter before a sort of two keys", {filter, sort({id_desc, other})}, std::nullopt, {}},
      {"a sort on another column", {sort({other})}, std::nullopt, {}},
      {"a sort on a computed key", {sort({SortKey{parse("col(0) + 1")}})}, std::nullopt, {}},
      {"a transform first",
       {TransformBlock{{col(0), col(1), col(2)}}, sort({id_desc})},
       std::nullopt,
       {}},
      {"a reducer first", {ReducerBlock{}, sort({id_desc})}, std::nullopt, {}},
      {"no sort", {filter}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    // The order of this projection gives the sort keys their meaning: col(0) is the id, col(1) its
    // timestamp and col(2) its text form. The pass has to look through the column number to the
    // projected expression to recognise them.
    const QueryPlan in =
        level(read("ranged", {"id()", "timestamp(id())", "kiv_id(id())"}), c.blocks);
    QueryPlan out = pass(2).rewrite(in, *ns);
    if (!c.direction) {
      // Comparing complete plans ensures that the read hasn't been given a direction while its
      // sort was kept.
      EXPECT_EQ(out, in) << c.label;
      continue;
    }
    EXPECT_EQ(std::get<ReadInput>(out.input).scan_direction, c.direction) << c.label;
    EXPECT_EQ(out.blocks, std::deque<Block>(c.out.begin(), c.out.end())) << c.label;
    expect_every_level_verifies(out, c.label);
  }
  // A sort on a text form of the id, or over a source that cannot scan backwards, stays.
  for (const QueryPlan& p :
       {level(read("ranged", {"kiv_id(id())"}), {SortBlock{1, {SortKey{col(0)}}, std::nullopt}}),
        level(read("stream", {"id()"}), {SortBlock{1, {SortKey{col(0)}}, std::nullopt}})}) {
    // Both plans sort on the single projected column, so the key's form or the source is the only
    // reason left for keeping the sort.
    EXPECT_EQ(pass(2).rewrite(p, *ns), p);
  }
}

// A row among the overall first 10 must also be among the first 10 of its own partition, so each
// partition may discard the rest before sending. The serial block has to remain: four partitions
// with a limit of 5 could send 20 rows in total. Neither copy changes the result; it only reduces
// the rows sent. The capacity then equals the number of rows a partition can produce.
TEST(OptimizerParallelLimits, GoldenPlans) {
  expect_goldens(store, {
                            {"select a from events order by x limit 10",
                             "(transform)\n"
                             "columns: [col(0)]\n"
                             "(sort)\n"
                             "key: [col(1) asc]\n"
                             "limit: 10\n"
                             "(records)\n"
                             "source id: events\n"
                             "bounds: ..\n"
                             "projection: [a, x]\n"
                             "projection source: full value\n",
                             "(receive)\n"
                             "    (send)\n"
                             "    (transform)\n"
                             "    columns: [col(0)]\n"
                             "    (sort)\n"
                             "    key: [col(1) asc]\n"
                             "    limit: 10\n"
                             "    (receive)\n"
                             "    merge: unordered\n"
                             "        (send)\n"
                             "        partition: unconstrained\n"
                             "        capacity: 10\n"
                             "        (sort)\n"
                             "        key: [col(1) asc]\n"
                             "        limit: 10\n"
                             "        (records)\n"
                             "        source id: events\n"
                             "        bounds: ..\n"
                             "        projection: [a, x]\n"
                             "        projection source: full value\n"
                             "\n"
                             "applied optimizations:\n"
                             " - parallelize producer layer\n"
                             " - copy limited sort to parallel layer\n"
                             " - compute parallel channel capacity\n"
                             " - asynchronously compute the final result\n"},
                            {"select a from events where a > 1 limit 5",
                             "(limit)\n"
                             "limit: 5\n"
                             "(records)\n"
                             "source id: events\n"
                             "bounds: ..\n"
                             "condition: a > 1\n"
                             "condition source: full value\n"
                             "projection: [a]\n"
                             "projection source: full value\n",
                             "(receive)\n"
                             "    (send)\n"
                             "    (limit)\n"
                             "    limit: 5\n"
                             "    (receive)\n"
                             "    merge: unordered\n"
                             "        (send)\n"
                             "        partition: unconstrained\n"
                             "        capacity: 5\n"
                             "        (limit)\n"
                             "        limit: 5\n"
                             "        (records)\n"
                             "        source id: events\n"
                             "        bounds: ..\n"
                             "        condition: a > 1\n"
                             "        condition source: full value\n"
                             "        projection: [a]\n"
                             "        projection source: full value\n"
                             "\n"
                             "applied optimizations:\n"
                             " - parallelize producer layer\n"
                             " - propagate limit to parallel layer\n"
                             " - compute parallel channel capacity\n"
                             " - asynchronously compute the final result\n"},
                        });
}

// Three passes are tested on two-level plans built by hand: 15 copies a top-n sort into the
// partition, 16 copies a limit, and 21 and 28 derive the channel capacity from what the partition
// then ends with.
TEST(OptimizerParallelLimits, LimitsCopiedIntoPartitionsAndCapacities) {
  auto ns = store();
  const Placement send{0, UnconstrainedPartitioning{}, std::nullopt};
  // The helper builds a partition level over stream as the reducer split would leave it,
  // optionally with a capacity set beforehand. The placement is what separates it from a plain
  // `level(read("stream"))`, which the passes treat as serial.
  auto parallel = [&](std::vector<Block> blocks, std::optional<uint64_t> capacity = std::nullopt) {
    QueryPlan p = level(read("stream"), std::move(blocks));
    p.placement = send;
    p.placement->channel_capacity = capacity;
    return p;
  };
  const Block top = SortBlock{2, {SortKey{col(0)}}, 10};
  const Block sort = SortBlock{2, {SortKey{col(0)}}, std::nullopt};
  const Block filter = FilterBlock{2, parse("col(0) > 1")};

  // A top-n sort first: copied unless the partition already ends in a sort or a limit.
  QueryPlan out = pass(15).rewrite(nested(parallel({filter}), {top}), *ns);
  // The copy goes behind the partition's own filter, so that only rows passing the filter compete
  // for the ten places.
  EXPECT_EQ(std::get<LayerInput>(out.input).plan->blocks, (std::deque<Block>{filter, top}));
  // The serial sort stays, since the merge is unordered and each partition contributes its own ten
  // rows.
  EXPECT_EQ(out.blocks, std::deque<Block>{top});
  for (const QueryPlan& p :
       {nested(parallel({sort}), {top}), nested(parallel({}), {sort}),
        nested(parallel({}), {filter, top}), nested(level(read("stream")), {top})}) {
    // The remaining cases have no bound to copy or no place for it. A serial sort without a limit
    // would not reduce what a partition sends. With a filter ahead of the top-n sort, a partition
    // could spend its ten places on rows the filter later rejects. A level below without a
    // placement isn't a partition.
    EXPECT_EQ(pass(15).rewrite(p, *ns), p);
  }

  // A limit after transforms: appended with the partition's width; a filter first stops it.
  out = pass(16).rewrite(nested(parallel({filter}), {TransformBlock{{col(1)}}, LimitBlock{1, 5}}),
                         *ns);
  // The transform yields one row for each row it receives, so five rows are enough before it as
  // well. The copied limit has width 2, that of the partition's rows, although the serial one has
  // width 1 after the transform.
  EXPECT_EQ(std::get<LayerInput>(out.input).plan->blocks,
            (std::deque<Block>{filter, LimitBlock{2, 5}}));
  // The partition is moved out of the nested plan and becomes `out` itself, so from here on `out`
  // is the parallel level and the placement checked next is its own. Running the capacity pass on
  // it shows that the limit just copied is what the capacity is taken from.
  out = pass(21).rewrite_with_options(std::move(*std::get<LayerInput>(out.input).plan), *ns,
                                      kParallel);
  EXPECT_EQ(out.placement->channel_capacity, 5u);
  for (const QueryPlan& p :
       {nested(parallel({}), {filter, LimitBlock{2, 5}}),
        nested(parallel({top}), {LimitBlock{2, 5}}), nested(parallel({}, 7), {LimitBlock{2, 5}})}) {
    // A filter between the merge and the limit may reject rows, so five per partition might not be
    // enough. A partition that already ends in a top-n sort gets no second bound, and one whose
    // capacity has been set is left as it is.
    EXPECT_EQ(pass(16).rewrite(p, *ns), p);
  }

  // Capacities from the last block, set once, and only on parallel levels.
  struct Case {
    const char* label;
    QueryPlan plan;
    // An empty value means that the pass couldn't bound the number of rows and left the capacity
    // unset.
    std::optional<uint64_t> capacity;
  };
  // The capacity is the largest number of rows the last block can emit: its limit, or 1 for a
  // reducer outside a grouping. A sort without a limit and a level without blocks give no such
  // bound. A capacity of 9 survives although the limit of 4 would give a smaller one, so a later
  // run doesn't overwrite an earlier choice.
  const std::vector<Case> cases = {
      {"a top-n sort", parallel({top}), 10},
      {"a windowed sort with a limit", parallel({WindowedSortBlock{2, col(0), {}, 3}}), 3},
      {"a limit", parallel({LimitBlock{2, 4}}), 4},
      {"a partial reducer", parallel({ReducerBlock{{red(K::Count, {"col(0)"})}}}), 1},
      {"a short-circuiting reducer", parallel({ShortCircuitingReducerBlock{}}), 1},
      {"a sort without a limit", parallel({sort}), std::nullopt},
      {"no block", parallel({}), std::nullopt},
      {"set already", parallel({LimitBlock{2, 4}}, 9), 9},
  };
  for (const Case& c : cases) {
    // Every plan in the table was built with a placement, which makes the dereference valid. Pass
    // 28 follows the same rule as pass 21 above, so it can serve partitions that received their
    // bound after the earlier run.
    EXPECT_EQ(pass(28).rewrite(c.plan, *ns).placement->channel_capacity, c.capacity) << c.label;
  }
  // A serial level has no channel of its own and no placement to hold a capacity, so even a limit
  // at its end must not cause one to be created.
  const QueryPlan serial = level(read("stream"), {LimitBlock{2, 4}});
  EXPECT_EQ(pass(21).rewrite(serial, *ns), serial);
}

}  // namespace
}  // namespace oskel::queries
