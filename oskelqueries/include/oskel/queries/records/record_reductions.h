#pragma once

// The boxed reductions a record row stage updates: the linker's, each holding its compiled
// argument and its kind's accumulator; the result is taken once after the last update.

#include <memory>

#include "oskel/queries/linker/reductions.h"
#include "oskel/queries/records/count_distinct.h"
#include "oskel/queries/records/record_row.h"
#include "oskel/value/expr/compiled_expression.h"

namespace oskel::queries {

using RecordReduction = LinkedReduction;
using ReportingReduction = LinkedReduction;

// `count_distinct`, or with `flatten` the `kiv_count_distinct` form.
struct CountDistinctReduction final : AccumulatorReduction {
  CountDistinctReduction(expr::CompiledExpression argument, bool flatten);
};

}  // namespace oskel::queries
