#pragma once

// The optimizer: a fixed list of 28 passes run one after another over the whole plan, then a
// verification of every level. There is no cost model and no iteration to a fixed point; a pass
// that must run twice occurs twice in the list (as the very same object).

#include <array>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "oskel/queries/optimizer/optimizer_pass.h"
#include "oskel/queries/plan/query_plan.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/std/panic.h"

namespace oskel::queries {

inline constexpr size_t kOptimizerPassCount = 28;

// The passes in run order; entries 18, 24 and 28 are the objects of entries 14, 3 and 21.
extern const std::array<const OptimizerPass*, kOptimizerPassCount> OPTIMIZER_PASSES;

// The flags the passes receive: `serial` is set by the `immediate` directive, or when the
// namespace has no single provider of the available parallelism or it reports less than 2.
OptimizerOptions optimizer_options(const QueryOptions& directives, runtime::Namespace& ns);

// Runs `passes` over `plan`, each pass first on the whole plan (`rewrite_root`) and then on every
// level innermost first, and verifies every level innermost first. With `track`, appends to the
// root's `applied_passes` the name of every pass run that changed the plan. The root keeps the
// query's options, with `immediate` holding `serial`. With `initial`, the plan comes back with
// only its options set: no pass runs and nothing is verified.
QueryPlan run_passes(QueryPlan plan, runtime::Namespace& ns, const QueryOptions& directives,
                     bool track, std::span<const OptimizerPass* const> passes);

// `run_passes` with OPTIMIZER_PASSES.
QueryPlan run_optimizer_passes(QueryPlan plan, runtime::Namespace& ns,
                               const QueryOptions& directives, bool track);

// Calls `rewrite(QueryPlan) -> QueryPlan` on every level of `plan`, innermost first: the outer
// levels are detached while the innermost one is rewritten, then each is given back its inner
// level, already rewritten, and rewritten in turn. A rewrite never sees a level without its
// inner level, and the walk takes no stack depth per level.
template <class F>
QueryPlan rewrite_levels_innermost_first(QueryPlan plan, F&& rewrite) {
  std::vector<QueryPlan> outer;
  while (auto* layer = std::get_if<LayerInput>(&plan.input)) {
    if (!layer->plan) panic("a nested plan level without its plan");
    QueryPlan inner = std::move(*layer->plan);
    plan.input = NoSourceInput{};
    outer.push_back(std::move(plan));
    plan = std::move(inner);
  }
  plan = rewrite(std::move(plan));
  while (!outer.empty()) {
    QueryPlan level = std::move(outer.back());
    outer.pop_back();
    level.input = LayerInput(std::move(plan));
    plan = rewrite(std::move(level));
  }
  return plan;
}

}  // namespace oskel::queries
