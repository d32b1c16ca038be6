/*
 * Drives a row stream step by step into a sink, for a bounded number of steps per call or until it
 * ends.
 */
#include "oskel/queries/linker/source_pump.h"

namespace oskel::queries {

Result<bool> pump_source(value::RowStream& source, value::RowSink& stage,
                         std::optional<std::uint32_t> row_budget) {
  std::uint32_t steps = row_budget.value_or(1);
  // A budget of 0 runs one step, just as no budget does; it counts steps, not rows.
  if (steps == 0) steps = 1;
  for (std::uint32_t i = 0; i < steps; ++i) {
    value::StreamStep s = OSKEL_TRY(source.run_step(stage));
    if (s != value::StreamStep::Continue) return true;
  }
  return false;
}

Result<void> run_scan_to_completion(value::RowStream& scan, value::RowSink& stage,
                                    runtime::TaskExecutionContext& task,
                                    std::optional<bool> status_flag) {
  while (true) {
    OSKEL_TRY(task.check_budget());
    value::StreamStep s = OSKEL_TRY(scan.run_step(stage));
    if (s != value::StreamStep::Continue) {
      // Stop ends the scan just as Finished does; an error returns earlier and merges no flag.
      if (status_flag) task.merge_status_flag(*status_flag);
      return {};
    }
  }
}

}  // namespace oskel::queries
