#pragma once

// The first computing pass of a grouped columnar aggregation: what column metadata and encoded
// reductions answer without evaluating rows. Keys that are plain columns with a known number of
// distinct values (dictionaries, split columns, a missing column's 0) split the input rows into
// one row mask per value (plus one for the rows left over, under the absent key value); the
// reductions whose argument column answers them on encoded data are computed over the masks of
// every key combination that selects rows. The number of combinations is bounded before any work
// (at most 20, or 100 when every reduction's argument is itself a low-cardinality column); what
// this pass does not answer is left to the run-merge pass.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "oskel/columns/aggregate/column_group_table.h"
#include "oskel/columns/eval/compiled_column_expression.h"
#include "oskel/columns/read/chunk/row_mask.h"
#include "oskel/columns/read/logical/logical_column.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"

namespace oskel::columns {

struct KeyWithCardinality {
  const CompiledColumnExpression* key = nullptr;
  std::uint64_t cardinality = 0;
};

// Borrows the keys and specs it was planned from.
struct CardinalityPlan {
  // Every key, in key order, or none.
  std::vector<KeyWithCardinality> keys_with_cardinality;
  std::vector<const ReductionSpec*> mask_specs;
  std::vector<const ReductionSpec*> incremental_specs;
};

// The number of distinct values of a logical column, when metadata records it: 0 for a missing
// column; a dictionary's cardinality or a split column's distinct part values; for a merged
// column with a primary and exactly one secondary of those kinds, the sum of both.
std::optional<std::uint64_t> logical_column_cardinality(const LogicalColumn& column);

// The most key combinations the pass takes on.
inline constexpr std::uint64_t kMaxKeyCombinations = 20;
inline constexpr std::uint64_t kMaxLowCardinalityKeyCombinations = 100;

Result<CardinalityPlan> plan_cardinality_aggregation(ColumnSpanReadContext& context,
                                                     std::span<const CompiledColumnExpression> keys,
                                                     std::span<const ReductionSpec> specs);

// Fills the table in place with the plan's mask-answered reductions (`specs` values per group);
// on an error the table may hold part of the result.
Result<void> aggregate_with_key_cardinality(runtime::TaskExecutionContext& task,
                                            ColumnSpanReadContext& context,
                                            std::span<const CompiledColumnExpression> keys,
                                            const RowMask& mask, std::size_t specs,
                                            const CardinalityPlan& plan, ColumnGroupTable& table);

}  // namespace oskel::columns
