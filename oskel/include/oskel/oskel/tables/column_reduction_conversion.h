#pragma once

// A planned reduction as the column store takes it. The column store numbers its operations
// itself and cannot see the plan's types, so the conversion lives here, where both are visible.

#include "oskel/columns/eval/compiled_column_expression.h"
#include "oskel/queries/plan/plan_block.h"

namespace oskel::tables {

// The column store's operation of the same name (the short-circuiting first, all and any to the
// column store's short-circuiting ones).
columns::ReductionOperation column_reduction_operation(const queries::ReductionOperation& op);

// A new column reduction with a copy of the arguments, in order, and the same-named operation.
columns::ColumnReduction from_plan_reduction(const queries::Reduction& reduction);

}  // namespace oskel::tables
