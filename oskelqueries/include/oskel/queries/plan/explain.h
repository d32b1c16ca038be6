#pragma once

// The explain text of a plan: one section per block, the block that runs last first, then the
// input's section, then the optimizer passes that changed the plan. People read it and tools
// compare it, so every label, separator and line break is fixed.

#include <string>

#include "oskel/queries/plan/query_plan.h"

namespace oskel::queries {

// Appends the explain text of `plan` to `out`. Writing into a string cannot fail.
void write_explain(const QueryPlan& plan, std::string& out);

// The explain text of `plan`.
std::string explain_text(const QueryPlan& plan);

// The explain section of one block, as it appears in the plan's text.
std::string block_explain_text(const Block& block);

}  // namespace oskel::queries
