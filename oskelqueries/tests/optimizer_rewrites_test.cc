// The optimizer passes that rewrite levels, seen through whole statements: the explain text of a
// statement planned with `initial` (no pass runs) and without it, the passes it lists as applied,
// and the verification of every rewritten plan; plus the pass operations on hand-built levels
// for the cases statements cannot reach.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../oskelruntime/tests/namespace_test_objects.h"
#include "oskel/queries/optimizer/optimizer_passes.h"
#include "oskel/queries/optimizer/passes.h"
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

using expr::Constant;
using expr::Variable;
using runtime::testing::TestObject;
using K = ReductionOperation::Kind;

Expression parse(std::string_view text) {
  auto parsed = expr::parse_expression(text);
  EXPECT_TRUE(parsed) << text;
  if (!parsed) return Expression();
  auto e = expr::into_intermediate(std::move(*parsed));
  EXPECT_TRUE(e) << text;
  return e ? std::move(*e) : Expression();
}

std::string source(const Expression& e) { return expr::to_source(e).value_or("?"); }

Expression col(uint64_t i) { return Expression::variable(Variable::column(i)); }

// "events" answers every reader flag, "stream" is only partition-aware, "ranged" only id-range and
// sort-direction aware, "plain" answers none; "pool" reports a parallelism of 4.
runtime::NamespaceHandle store() {
  runtime::NamespaceHandle ns = runtime::Namespace::create();
  EXPECT_TRUE(ns->register_object(std::make_shared<TestObject>("events", [](runtime::CapabilityRequest& r) {
    runtime::provide_partition_aware_metadata(r);
    runtime::provide_id_range_aware_reader_metadata(r);
    runtime::provide_sort_direction_aware_reader_metadata(r);
  })));
  EXPECT_TRUE(ns->register_object(std::make_shared<TestObject>(
      "stream", [](runtime::CapabilityRequest& r) { runtime::provide_partition_aware_metadata(r); })));
  EXPECT_TRUE(ns->register_object(std::make_shared<TestObject>("ranged", [](runtime::CapabilityRequest& r) {
    runtime::provide_id_range_aware_reader_metadata(r);
    runtime::provide_sort_direction_aware_reader_metadata(r);
  })));
  EXPECT_TRUE(ns->register_object(std::make_shared<TestObject>("plain")));
  EXPECT_TRUE(ns->register_object(std::make_shared<TestObject>("pool", [](runtime::CapabilityRequest& r) {
    r.provide<runtime::AvailableParallelismMetadata>([] { return runtime::AvailableParallelism{4}; });
  })));
  return ns;
}

// The explain answer of a statement planned through the front door (every pass, then the
// verification of every level).
std::string explain(std::string_view query) {
  auto parsed = parse_query(query);
  EXPECT_TRUE(parsed) << query;
  if (!parsed) return "";
  auto planned = plan(std::move(*parsed), store());
  EXPECT_TRUE(planned) << query << ": " << (planned ? "" : planned.error().message());
  if (!planned) return "";
  return planned->plan.blocks.front().as<TransformBlock>().columns.front().as<Constant>().as_str();
}

struct Golden {
  std::string_view query;   // without `explain` and directives
  std::string_view before;  // planned `for initial`
  std::string_view after;   // planned with every pass
};

void expect_goldens(const std::vector<Golden>& goldens) {
  for (const Golden& g : goldens) {
    const std::string q(g.query);
    EXPECT_EQ(explain("explain " + q + " for initial"), g.before) << q;
    EXPECT_EQ(explain("explain " + q), g.after) << q;
  }
}

ReadInput read(std::string name, std::vector<std::string_view> projection = {"a", "b"},
               std::optional<std::string_view> condition = std::nullopt,
               std::optional<ScanDirection> direction = std::nullopt) {
  ReadInput r;
  r.source = std::move(name);
  if (condition) r.condition = parse(*condition);
  for (std::string_view p : projection) r.projection.push_back(parse(p));
  r.scan_direction = direction;
  return r;
}

QueryPlan level(PlanInput input, std::vector<Block> blocks = {}) {
  QueryPlan p;
  p.input = std::move(input);
  p.blocks.assign(blocks.begin(), blocks.end());
  return p;
}

QueryPlan nested(QueryPlan inner, std::vector<Block> blocks = {}) {
  return level(LayerInput(std::move(inner)), std::move(blocks));
}

Reduction red(ReductionOperation op, std::vector<std::string_view> args) {
  Reduction r;
  r.operation = op;
  for (std::string_view a : args) r.arguments.push_back(parse(a));
  return r;
}

const ReductionOperation kFirst = ReductionOperation::short_circuiting(ShortCircuitingOperation::First);

const OptimizerOptions kParallel{};
const OptimizerOptions kSerial{true, false, false, false};
const OptimizerOptions kBackground{false, true, false, false};

const OptimizerPass& pass(size_t number) { return *OPTIMIZER_PASSES.at(number - 1); }

// Every level of a rewritten plan passes the verification, innermost first.
void expect_verifies(const QueryPlan& p, std::string_view label) {
  auto r = catch_panic([&] {
    return rewrite_levels_innermost_first(p, [](QueryPlan l) { return verify_plan(std::move(l)); });
  });
  EXPECT_TRUE(r) << label << ": " << (r ? "" : r.error().message());
}

TEST(OptimizerParallelizeReducer, GoldenPlans) {
  expect_goldens({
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
       "        (reduce)\n"
       "        operations: [count(col(0))]\n"
       "        (records)\n"
       "        source id: events\n"
       "        bounds: ..\n"
       "        projection: [true]\n"
       "        projection source: full value\n"
       "\n"
       "applied optimizations:\n"
       " - parallelize reducer\n"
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
       "    operations: [sum(col(0)), sum(col(1))]\n"
       "    (receive)\n"
       "    merge: unordered\n"
       "        (send)\n"
       "        partition: unconstrained\n"
       "        (reduce)\n"
       "        operations: [sum(col(0)), count(as_number(col(0)))]\n"
       "        (records)\n"
       "        source id: events\n"
       "        bounds: ..\n"
       "        projection: [x]\n"
       "        projection source: full value\n"
       "\n"
       "applied optimizations:\n"
       " - parallelize reducer\n"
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
       "    columns: [col(2)]\n"
       "    (transform)\n"
       "    columns: [col(0), col(1), coalesce(col(2), 0)]\n"
       "    (grouping)\n"
       "    key: [col(0), col(1)]\n"
       "    group: reduce\n"
       "    operations: [sum(col(2))]\n"
       "    (receive)\n"
       "    merge: unordered\n"
       "        (send)\n"
       "        partition: unconstrained\n"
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
       "        (grouping)\n"
       "        key: [col(0), col(1)]\n"
       "        group: reduce\n"
       "        operations: [sum(col(2))]\n"
       "        (records)\n"
       "        source id: events\n"
       "        bounds: ..\n"
       "        projection: [a, y, 1]\n"
       "        projection source: full value\n"
       "\n"
       "applied optimizations:\n"
       " - parallelize reducer\n"
       " - asynchronously compute the final result\n"},
  });
}

TEST(OptimizerParallelizeReducer, SplitsOfReductions) {
  auto ns = store();
  struct Case {
    const char* label;
    std::vector<Block> blocks;
    std::vector<Block> partial;                // the parallel level's blocks; empty: unchanged
    std::vector<Block> serial;                 // the serial level's blocks
  };
  const Reduction count = red(K::Count, {"col(0)"});
  const std::vector<Case> cases = {
      {"sum and max need no transform",
       {ReducerBlock{{red(K::Sum, {"col(0)"}), red(K::Max, {"col(1)"})}}},
       {ReducerBlock{{red(K::Sum, {"col(0)"}), red(K::Max, {"col(1)"})}}},
       {ReducerBlock{{red(K::Sum, {"col(0)"}), red(K::Max, {"col(1)"})}}}},
      {"a mean before a count shifts the count's columns",
       {ReducerBlock{{red(K::Mean, {"col(0)"}), count}}},
       {ReducerBlock{{red(K::Sum, {"col(0)"}), red(K::Count, {"as_number(col(0))"}), count}}},
       {ReducerBlock{{red(K::Sum, {"col(0)"}), red(K::Sum, {"col(1)"}), red(K::Sum, {"col(2)"})}},
        TransformBlock{{parse("col(0) / col(1)"), parse("coalesce(col(2), 0)")}}}},
      {"a percentile of weight 1 counts its values, grouped by them",
       {ReducerBlock{{red(K::Min, {"col(1)"}), red(K::Percentile, {"col(0)", "90", "1"})}}},
       {GroupingBlock{{col(0)}, Block(ReducerBlock{{red(K::Min, {"col(1)"}), red(K::Count, {"true"})}})}},
       {ReducerBlock{{red(K::Min, {"col(1)"}), red(K::Percentile, {"col(0)", "90", "col(2)"})}}}},
      {"filters, transforms, unnests and memoizes before the reducer run per partition; later blocks stay",
       {FilterBlock{2, parse("col(0) > 1")}, TransformBlock{{col(1)}}, UnnestBlock{1, col(0)},
        ShortCircuitingReducerBlock{{red(ReductionOperation::short_circuiting(ShortCircuitingOperation::Any), {"col(1)"})}},
        LimitBlock{1, 1}},
       {FilterBlock{2, parse("col(0) > 1")}, TransformBlock{{col(1)}}, UnnestBlock{1, col(0)},
        ShortCircuitingReducerBlock{{red(ReductionOperation::short_circuiting(ShortCircuitingOperation::Any), {"col(1)"})}}},
       {ShortCircuitingReducerBlock{{red(ReductionOperation::short_circuiting(ShortCircuitingOperation::Any), {"col(0)"})}},
        LimitBlock{1, 1}}},
      {"a distinct runs in each partition and again over the merged rows",
       {DistinctBlock{2, {col(0)}}},
       {DistinctBlock{2, {col(0)}}},
       {DistinctBlock{2, {col(0)}}}},
      {"a grouping by one key over a mean",
       {GroupingBlock{{col(0)}, Block(ReducerBlock{{red(K::Mean, {"col(1)"})}})}},
       {GroupingBlock{{col(0)}, Block(ReducerBlock{{red(K::Sum, {"col(1)"}), red(K::Count, {"as_number(col(1))"})}})}},
       {GroupingBlock{{col(0)}, Block(ReducerBlock{{red(K::Sum, {"col(1)"}), red(K::Sum, {"col(2)"})}})},
        TransformBlock{{col(0), parse("col(1) / col(2)")}}}},
      // Left alone.
      {"a distinct count", {ReducerBlock{{red(K::Sum, {"col(0)"}), red(K::CountDistinct, {"col(1)"})}}}, {}, {}},
      {"a distinct count in a grouping",
       {GroupingBlock{{col(0)}, Block(ReducerBlock{{red(K::KivCountDistinct, {"col(1)"})}})}}, {}, {}},
      {"a sort first", {SortBlock{2, {SortKey{col(0)}}, std::nullopt}, ReducerBlock{{count}}}, {}, {}},
      {"a limit first", {LimitBlock{2, 3}, ReducerBlock{{count}}}, {}, {}},
      {"a windowed grouping", {WindowedGroupingBlock{col(0), {}, Block(ReducerBlock{{count}})}}, {}, {}},
      {"no blocks", {}, {}, {}},
      {"only filters", {FilterBlock{2, parse("col(0) > 1")}}, {}, {}},
      {"a percentile of two arguments", {ReducerBlock{{red(K::Percentile, {"col(0)", "50"})}}}, {}, {}},
      // Grouped by the percentile's values, a partition's rows no longer come in record order.
      {"a last beside a percentile",
       {ReducerBlock{{red(K::Last, {"col(1)"}), red(K::Percentile, {"col(0)", "50", "1"})}}}, {}, {}},
      {"a first beside a percentile in a grouping",
       {GroupingBlock{{col(0)}, Block(ReducerBlock{{red(kFirst, {"col(1)"}), red(K::Percentile, {"col(1)", "50", "1"})}})}},
       {}, {}},
  };
  for (const Case& c : cases) {
    const QueryPlan in = level(read("stream"), c.blocks);
    QueryPlan out = pass(9).rewrite_with_options(in, *ns, kParallel);
    if (c.partial.empty()) {
      EXPECT_EQ(out, in) << c.label;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<LayerInput>(out.input)) << c.label;
    const QueryPlan& inner = *std::get<LayerInput>(out.input).plan;
    EXPECT_EQ(inner.input, in.input) << c.label;
    EXPECT_EQ(inner.placement, (Placement{0, UnconstrainedPartitioning{}, std::nullopt})) << c.label;
    EXPECT_EQ(inner.blocks, std::deque<Block>(c.partial.begin(), c.partial.end())) << c.label;
    EXPECT_EQ(out.placement, std::nullopt) << c.label;
    EXPECT_EQ(out.blocks, std::deque<Block>(c.serial.begin(), c.serial.end())) << c.label;
    expect_verifies(out, c.label);
  }
}

TEST(OptimizerParallelizeReducer, PartitioningAndWhenItStaysSerial) {
  auto ns = store();
  const std::vector<Block> blocks = {ReducerBlock{{red(K::Count, {"col(0)"})}}};
  // A fixed scan direction partitions incrementally in that direction and merges in order.
  QueryPlan out = pass(9).rewrite_with_options(level(read("stream", {"a"}, std::nullopt, ScanDirection::Backwards), blocks),
                                              *ns, kParallel);
  ASSERT_TRUE(std::holds_alternative<LayerInput>(out.input));
  EXPECT_EQ(std::get<LayerInput>(out.input).plan->placement,
            (Placement{Placement::kSequentialMerge, IncrementalPartitioning{ScanDirection::Backwards}, std::nullopt}));

  struct Case {
    const char* label;
    QueryPlan plan;
    OptimizerOptions options;
  };
  QueryPlan parallel = level(read("stream"), blocks);
  parallel.placement = Placement{};
  const std::vector<Case> unchanged = {
      {"serial", level(read("stream"), blocks), kSerial},
      {"background", level(read("stream"), blocks), kBackground},
      {"not partition-aware", level(read("plain"), blocks), kParallel},
      {"not registered", level(read("nosuch"), blocks), kParallel},
      {"already parallel", parallel, kParallel},
      {"a delete", level(DeleteInput{"stream", std::nullopt, {}, {}, {}}, blocks), kParallel},
      {"a nested level", nested(level(read("stream")), blocks), kParallel},
  };
  for (const Case& c : unchanged) EXPECT_EQ(pass(9).rewrite_with_options(c.plan, *ns, c.options), c.plan) << c.label;
}

TEST(OptimizerZZPrint, DISABLED_Print) {
  const char* env = getenv("Q");
  std::string qs = env ? env : "";
  size_t pos = 0;
  while (pos < qs.size()) {
    size_t e = qs.find(';', pos);
    if (e == std::string::npos) e = qs.size();
    std::string q = qs.substr(pos, e - pos);
    pos = e + 1;
    std::cout << "=== " << q << "\n--- initial\n" << explain("explain " + q + " for initial") << "--- after\n" << explain("explain " + q) << "\n";
  }
}

}  // namespace
}  // namespace oskel::queries
