#pragma once

// The second computing pass of a grouped columnar aggregation: the reductions the key-cardinality
// pass left are computed by merging value runs. For one reduction at a time, the argument's runs
// and every key's runs over the input rows are read side by side; each merged run (constant
// argument and key values) updates the partial result of its key tuple once, weighted by its row
// count; the partial results then move into the group table, creating the groups not yet there.
// Every selected row joins the group of its key tuple (absent positions where a key has no value),
// also where neither the argument nor any key has a value. The task is checked once per 256
// merged runs.
//
// `aggregate_incremental_keys` only discovers the key tuples that have rows (the keys-only
// aggregation) and creates a group with no values for each one not in the table.

#include <cstddef>
#include <cstdint>
#include <span>

#include "oskel/columns/aggregate/column_group_table.h"
#include "oskel/columns/eval/compiled_column_expression.h"
#include "oskel/columns/read/chunk/row_mask.h"
#include "oskel/columns/read/logical/logical_column.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"

namespace oskel::columns {

inline constexpr std::size_t kIncrementalRunsPerStep = 256;

// Which body computes the pass: the dense grouping where it applies (dense_group_aggregation.h),
// else the merging of runs; or the merging of runs always (to compare the two).
enum class IncrementalPath : std::uint8_t { Fastest, MergeRuns };

// Both run inside the span "aggregate incremental"; on an error the groups already updated keep
// their values and the caller drops the table.
Result<void> aggregate_incremental(runtime::TaskExecutionContext& task,
                                   ColumnSpanReadContext& context,
                                   std::span<const CompiledColumnExpression> keys,
                                   const RowMask& mask, std::size_t specs,
                                   std::span<const ReductionSpec* const> incremental_specs,
                                   ColumnGroupTable& table,
                                   IncrementalPath path = IncrementalPath::Fastest);
Result<void> aggregate_incremental_keys(runtime::TaskExecutionContext& task,
                                        ColumnSpanReadContext& context,
                                        std::span<const CompiledColumnExpression> keys,
                                        const RowMask& mask, ColumnGroupTable& table,
                                        IncrementalPath path = IncrementalPath::Fastest);

}  // namespace oskel::columns
