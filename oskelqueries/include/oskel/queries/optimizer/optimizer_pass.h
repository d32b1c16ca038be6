#pragma once

// One optimizer pass: a stateless object with a display name and three rewrites. The pass
// runner calls `rewrite_root` once on the whole plan, then `rewrite_with_options` on every level
// from the innermost outwards. No rewrite fails: a pattern that does not match, a name that does
// not resolve or metadata an object does not offer leaves the plan as it was.

#include <string_view>

#include "oskel/queries/plan/query_plan.h"
#include "oskel/runtime/namespace/namespace.h"

namespace oskel::queries {

// The flags every pass receives. `serial` is computed by the runner (the `immediate` directive,
// or no available parallelism of at least 2); the other three are the directives of that name.
struct OptimizerOptions {
  bool serial = false;
  bool background = false;
  bool initial = false;
  bool nocache = false;
  friend bool operator==(const OptimizerOptions&, const OptimizerOptions&) = default;
};

class OptimizerPass {
 public:
  virtual ~OptimizerPass() = default;

  // The display name that explain lists when the pass changed the plan.
  virtual std::string_view name() const = 0;

  // The rewrite of one level; by default `rewrite`, for passes that need no options.
  virtual QueryPlan rewrite_with_options(QueryPlan level, runtime::Namespace& ns,
                                         const OptimizerOptions& options) const {
    (void)options;
    return rewrite(std::move(level), ns);
  }

  // The rewrite of one level that needs no options; by default the level unchanged.
  virtual QueryPlan rewrite(QueryPlan level, runtime::Namespace& ns) const {
    (void)ns;
    return level;
  }

  // Applied once to the whole plan before the per-level rewrites; by default unchanged.
  virtual QueryPlan rewrite_root(QueryPlan plan, runtime::Namespace& ns,
                                 const OptimizerOptions& options) const {
    (void)ns;
    (void)options;
    return plan;
  }
};

}  // namespace oskel::queries
