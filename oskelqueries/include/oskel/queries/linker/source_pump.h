#pragma once

// Driving a source into a row stage: the pump runs a bounded number of source steps per call
// (one, or the read's per-step row budget), and running to completion repeats steps until the
// source is exhausted or the stage stops it.

#include <cstdint>
#include <optional>

#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/value/json/row_stream.h"

namespace oskel::queries {

// Runs up to `row_budget` steps of `source` into `stage` (one step without a budget; a budget of
// 0 counts as 1). True when the source is finished or the stage stopped it; false when the
// budget ran out first.
Result<bool> pump_source(value::RowStream& source, value::RowSink& stage,
                         std::optional<std::uint32_t> row_budget);

// Checks the task, steps `scan` into `stage`, and repeats until the scan is exhausted or the
// stage stops it; the first failure is returned. When the scan reports a status flag it is merged
// into the task's statistics at the end.
Result<void> run_scan_to_completion(value::RowStream& scan, value::RowSink& stage,
                                    runtime::TaskExecutionContext& task,
                                    std::optional<bool> status_flag = std::nullopt);

}  // namespace oskel::queries
