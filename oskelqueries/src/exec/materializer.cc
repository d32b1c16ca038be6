#include <utility>
#include <variant>

#include "oskel/queries/exec/dataflow.h"
#include "oskel/queries/exec/execution_error.h"

namespace oskel::queries {

std::uint8_t placement_preference(const PlannedQuery& planned) {
  if (std::holds_alternative<ExecInput>(planned.plan.input)) return kPlacementLocal;
  if (planned.mode == ExecutionMode::Remote) return kPlacementRemote;
  return kPlacementNone;
}

Result<Dataflow> materialize_dataflow(QueryPlan plan, std::uint8_t placement,
                                      const QueryContext& context) {
  (void)context;  // reached for the task id and the snapshot once levels are split
  plan.applied_passes.clear();
  if (plan.analyze) return fail(ExecutionError::unsupported("an explain analyze").to_error());
  if (std::holds_alternative<LayerInput>(plan.input)) {
    return fail(ExecutionError::unsupported("a nested plan").to_error());
  }
  Dataflow dataflow;
  dataflow.root.input = std::move(plan.input);
  dataflow.root.blocks = std::move(plan.blocks);
  dataflow.placement = placement;
  return dataflow;
}

}  // namespace oskel::queries
