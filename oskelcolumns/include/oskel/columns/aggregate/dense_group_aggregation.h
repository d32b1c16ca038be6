#pragma once

// The run-merge pass for one grouping key, done block by block over group numbers instead of
// merged runs. The key's runs (a dictionary column by its ids, every other form by its values)
// number the groups in the order their first row comes; each block of rows gets the group number
// of every selected row (the group of the absent key where the key has no value), and each
// reduction's argument runs then update a dense array of per-group states, one stretch of rows of
// one group at a time: counts and sums of integers in machine arithmetic, the other reductions by
// the merge pass's own state update. At the end every numbered group meets the group table
// (created when it is not there) and takes its results.
//
// The answers are the merge pass's: the same groups (one per key tuple with a selected row, keys
// equal by `InlineListEq`), the same values, the task checked once per block. Spans of 2^32 rows
// or more, and more or fewer than one key, are left to the merge pass.

#include <cstddef>
#include <span>

#include "oskel/columns/aggregate/column_group_table.h"
#include "oskel/columns/aggregate/key_cardinality_aggregation.h"
#include "oskel/columns/eval/compiled_column_expression.h"
#include "oskel/columns/read/chunk/grouped_steps.h"
#include "oskel/columns/read/chunk/row_mask.h"
#include "oskel/columns/read/logical/logical_column.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"

namespace oskel::columns {

inline constexpr std::uint64_t kDenseGroupBlockRows = 16384;

// How a reduction merges runs: its grouped reduction; any(true) merges as a count and is true
// once a defined value was counted.
struct MergeStep {
  GroupedReduction reduction;
  bool any_defined = false;
};
MergeStep merge_step_of(ColumnReductionOperation op);

// Whether `aggregate_dense_groups` takes on these keys over this mask.
bool dense_grouping_applies(std::span<const CompiledColumnExpression> keys, const RowMask& mask);

// For an aggregation the dense grouping takes on: moves the plan's mask-answered specs over a
// plain integer column (counts, sums, minimums and maximums, whose answers from masks and from
// the dense grouping are the same numbers) to its incremental specs, in request order, so that
// one pass over the key and the argument answers them instead of one reduction per key value.
Result<void> move_integer_specs_to_dense_grouping(ColumnSpanReadContext& context,
                                                  CardinalityPlan& plan);

// With `keys_only`, creates a group with no values for each key value with selected rows (the
// keys-only aggregation, `incremental_specs` empty); otherwise computes `incremental_specs` into
// the table as `aggregate_incremental` does. Requires `dense_grouping_applies`.
Result<void> aggregate_dense_groups(runtime::TaskExecutionContext& task,
                                    ColumnSpanReadContext& context,
                                    std::span<const CompiledColumnExpression> keys,
                                    const RowMask& mask, std::size_t specs,
                                    std::span<const ReductionSpec* const> incremental_specs,
                                    bool keys_only, ColumnGroupTable& table);

}  // namespace oskel::columns
