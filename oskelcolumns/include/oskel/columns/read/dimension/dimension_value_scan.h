#pragma once

// The dimension value scan: the distinct values one dimension column takes in the rows a mask
// selects, delivered once each per span into the search sink. A column that keeps its distinct
// values in a dictionary answers from it without decoding rows; any other column is read run by
// run, one task check per run (a run stands for any number of rows with one value), and each
// value is looked up by a borrowed view so that only new values are copied.

#include <functional>
#include <memory>
#include <optional>

#include "oskel/columns/read/chunk/row_mask.h"
#include "oskel/columns/read/dimension/dimension_span.h"
#include "oskel/columns/read/dimension/search_row_sink.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/value/value/value.h"

namespace oskel::columns {

// The scan proper, after the column was resolved (`column` is null when the span does not have
// it: nothing is delivered) and the mask computed. Stops at the first delivery that sets the
// sink's stopped flag.
Result<void> scan_logical_column_distinct(runtime::TaskExecutionContext& task,
                                          DimensionColumn* column, const RowMask& mask,
                                          SearchRowSink& sink);

// The dimension value search over one span: converts the accessor to a column selector
// (`to_selector` answers none for an accessor that is not one logical column: "the accessor is
// not a single logical column"), computes the mask of the condition within the range, and scans
// the column's distinct values under it. A mask that selects no row delivers nothing.
using AccessorSelector =
    std::function<Result<std::optional<ColumnSelector>>(const expr::Expression& accessor)>;
Result<void> scan_dimension_values(runtime::TaskExecutionContext& task, DimensionSpan& span,
                                   const std::optional<QueryRange>& range,
                                   const expr::Expression& accessor,
                                   const AccessorSelector& to_selector,
                                   const expr::Expression* condition, SearchRowSink& sink);

}  // namespace oskel::columns
