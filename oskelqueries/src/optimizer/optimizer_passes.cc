/*
 * Runs the optimizer's passes over a query plan in a fixed order and then verifies every level.
 * run_passes derives the options from the query's directives and the parallelism on offer, sets
 * the root's own fields aside, and feeds the plan from one pass to the next. With tracking on it
 * notes the name of each pass that changed something. An initial plan skips both the passes and
 * the verification.
 */
#include "oskel/queries/optimizer/optimizer_passes.h"

#include <utility>

#include "oskel/queries/optimizer/cacheable_passes.h"
#include "oskel/queries/optimizer/column_passes.h"
#include "oskel/queries/optimizer/fragment_passes.h"
#include "oskel/queries/optimizer/index_passes.h"
#include "oskel/queries/optimizer/passes.h"
#include "oskel/queries/optimizer/verify_plan.h"
#include "oskel/queries/optimizer/windowed_passes.h"
#include "oskel/queries/records/source_columns.h"
#include "oskel/runtime/capabilities/available_parallelism.h"

namespace oskel::queries {

// Order matters. Pass 9 needs a level that reads its source directly, which 10 takes away; 15 and
// 16 need the parallel layer those two create; 21 reads the last block that 15 and 16 may add, and
// 16 skips a layer whose capacity is set. kOptimizerPassCount must match the list, since a shorter
// list leaves null pointers at the end that run_passes would dereference.
const std::array<const OptimizerPass*, kOptimizerPassCount> OPTIMIZER_PASSES = {
    &simplify_constants_pass(),               // 1
    &scan_direction_from_id_ordering_pass(),  // 2
    &drop_unreferenced_columns_pass(),        // 3
    &propagate_constant_columns_pass(),       // 4
    &convert_kiv_id_comparisons_pass(),       // 5
    &id_comparisons_to_bounds_pass(),         // 6
    &switch_last_to_first_pass(),             // 7
    &optimize_windowed_operations_pass(),     // 8
    &parallelize_reducer_pass(),              // 9
    &parallelize_producer_layer_pass(),       // 10
    &empty_grouping_to_distinct_pass(),       // 11
    &short_circuiting_reducers_pass(),        // 12
    &collapse_adjacent_transforms_pass(),     // 13
    &push_filter_down_pass(),                 // 14
    &copy_limited_sort_pass(),                // 15
    &propagate_limit_pass(),                  // 16
    &drop_identity_transforms_pass(),         // 17
    &push_filter_down_pass(),                 // 18, the object of 14
    &create_fragments_pass(),                 // 19
    &optimize_expressions_pass(),             // 20
    &parallel_channel_capacity_pass(),        // 21
    &detect_cacheable_time_slicing_pass(),    // 22
    &detect_cacheable_aggregation_pass(),     // 23
    &drop_unreferenced_columns_pass(),        // 24, the object of 3
    &expression_equality_indexes_pass(),      // 25
    &record_source_columns_pass(),            // 26
    &compute_final_result_async_pass(),       // 27
    &parallel_channel_capacity_pass(),        // 28, the object of 21
};

OptimizerOptions optimizer_options(const QueryOptions& directives, runtime::Namespace& ns) {
  OptimizerOptions options;
  options.serial = directives.immediate;
  if (!options.serial) {
    // Any failure (no provider, several, a closed namespace) counts as no parallelism.
    auto parallelism = ns.single_provider<runtime::AvailableParallelismMetadata>();
    // One unit of parallelism is as good as none: a count of 1 makes the query serial, 2 does not.
    options.serial = !parallelism || parallelism->count < 2;
  }
  options.background = directives.background;
  options.initial = directives.initial;
  options.nocache = directives.nocache;
  return options;
}

QueryPlan run_passes(QueryPlan plan, runtime::Namespace& ns, const QueryOptions& directives,
                     bool track, std::span<const OptimizerPass* const> passes) {
  const OptimizerOptions options = optimizer_options(directives, ns);
  QueryOptions recorded = directives;
  // The plan records the effective choice, so a query made serial for lack of parallelism shows as
  // immediate too.
  recorded.immediate = options.serial;
  if (options.initial) {
    plan.options = recorded;
    return plan;
  }

  // The fields of the whole query sit on the root level; they are held aside while the passes
  // run (a pass may put a new level above the root) and go back on the final root.
  std::vector<std::string> applied = std::move(plan.applied_passes);
  const bool analyze = plan.analyze;
  plan.applied_passes.clear();
  plan.analyze = false;
  plan.options = QueryOptions{};

  for (const OptimizerPass* pass : passes) {
    std::optional<QueryPlan> before;
    if (track) before = plan;
    // The root rewrite comes first, so a level it adds is also visited by the level rewrite of the
    // same pass.
    plan = pass->rewrite_root(std::move(plan), ns, options);
    plan = rewrite_levels_innermost_first(std::move(plan), [&](QueryPlan level) {
      return pass->rewrite_with_options(std::move(level), ns, options);
    });
    // A pass listed twice is named once for each run that changed the plan, and not at all if
    // neither did.
    if (track && !(*before == plan)) applied.emplace_back(pass->name());
  }
  plan = rewrite_levels_innermost_first(
      std::move(plan), [](QueryPlan level) { return verify_plan(std::move(level)); });

  plan.applied_passes = std::move(applied);
  plan.analyze = analyze;
  plan.options = recorded;
  return plan;
}

QueryPlan run_optimizer_passes(QueryPlan plan, runtime::Namespace& ns,
                               const QueryOptions& directives, bool track) {
  return run_passes(std::move(plan), ns, directives, track, OPTIMIZER_PASSES);
}

}  // namespace oskel::queries
