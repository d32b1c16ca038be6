#pragma once

// The passes that narrow the rows of a level: columns that nothing after them uses are dropped,
// and columns a read computes as constants are written into the blocks that use them instead.

#include "oskel/queries/optimizer/optimizer_pass.h"
#include "oskel/queries/plan/query_plan.h"

namespace oskel::queries {

// "drop unreferenced columns": a transform right after a filter, sort, distinct, windowed sort,
// limit or reversal gets a narrowing transform in front of that block, which travels on towards
// the producer across further such blocks; and a read whose first block is a transform that
// leaves the last projected column unused projects one column fewer.
QueryPlan drop_unreferenced_columns(QueryPlan level);
const OptimizerPass& drop_unreferenced_columns_pass();

// "propagate constant columns": a read's constant projection columns leave the projection and
// are written into the blocks up to the first one that computes columns of its own. A level
// without such a block, or over any producer but a read, is unchanged. `keep_one`, for sources
// that hand on only the records at which a projected expression has a value: the first constant
// stays in the projection (it has a value at every record), so that the read's rows stay one per
// selected record.
QueryPlan propagate_constant_columns(QueryPlan level, bool keep_one = false);
const OptimizerPass& propagate_constant_columns_pass();

}  // namespace oskel::queries
