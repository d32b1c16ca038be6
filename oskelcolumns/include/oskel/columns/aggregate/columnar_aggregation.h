#pragma once

// A reducer or grouping block over one column span, computed on the columns: one row per group
// (the key values, then one value per reduction) to the group consumer, without building a
// record.
//
// Three layers: the source stage's step (`aggregate_over_column_span`, run once per stage: range
// check, read context, restriction of the span by the stage's condition, and the partition's
// failure path: quarantine of a corrupt span and the series read error `Eval`);
// `compute_aggregation` (traced as "compute aggregation {reductions} over {key}": compiles the
// keys and validates the reductions into specs); and `aggregate_groups` (the group table, the
// key-cardinality pass, the run-merge pass or the keys-only pass, and the emission). The metric
// series definition search calls `compute_aggregation` with its own mask and consumer.
//
// The consumer is any `ChunkRowConsumer` (chunk_row_consumers.h and group_emission.h); the
// layers are instantiated per consumer type and differ only in the consumer they pass down.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "oskel/columns/aggregate/column_group_table.h"
#include "oskel/columns/aggregate/group_emission.h"
#include "oskel/columns/aggregate/incremental_aggregation.h"
#include "oskel/columns/encodings/encoded_operations.h"
#include "oskel/columns/eval/compiled_column_expression.h"
#include "oskel/columns/read/chunk/chunk_row_consumer.h"
#include "oskel/columns/read/chunk/evaluation_fallback.h"
#include "oskel/columns/read/chunk/row_mask.h"
#include "oskel/columns/read/logical/logical_column.h"
#include "oskel/columns/read/span/column_span_partition.h"
#include "oskel/columns/restrict/processing.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/value/expr/tree.h"

namespace oskel::columns {

// The aggregation request a metric series source stage holds over one column span. Read by the
// step and never changed, except `aggregated`, which the first step sets.
struct ColumnAggregationStage {
  runtime::TaskExecutionContext* task = nullptr;
  ColumnOrientedSeriesPartition* partition = nullptr;
  // The grouping keys; none for a reducer.
  std::vector<expr::Expression> key;
  // Every one passes `is_supported_reduction`.
  std::vector<ColumnReduction> reductions;
  std::optional<expr::Expression> condition;
  bool aggregated = false;
};

// The group of the empty key with the reductions' initial values (0 for counts, else absent).
GroupValues& insert_group_with_initial_values(ColumnGroupTable::Entry entry,
                                              const std::vector<ReductionSpec>& specs);

namespace detail {

struct CompiledAggregation {
  std::vector<CompiledColumnExpression> keys;
  std::vector<ReductionSpec> specs;
};

// "[count(a), sum(b)]" and "[k]": the reductions' and keys' texts.
std::string reductions_text(std::span<const ColumnReduction> reductions);
std::string keys_text(std::span<const expr::Expression> keys);

// The keys compiled in key order (the first failure answered before any reduction is looked
// at), then one `ReductionSpec` per reduction with its position as slot.
Result<CompiledAggregation> compile_aggregation(ColumnSpanReadContext& context,
                                                std::vector<expr::Expression> keys,
                                                std::vector<ColumnReduction> reductions);

// The group table filled by the passes (everything of `aggregate_groups` but the emission).
Result<void> fill_group_table(runtime::TaskExecutionContext& task, ColumnSpanReadContext& context,
                              std::span<const CompiledColumnExpression> keys,
                              const std::vector<ReductionSpec>& specs, const RowMask& mask,
                              ColumnGroupTable& table,
                              IncrementalPath path = IncrementalPath::Fastest);

}  // namespace detail

template <ChunkRowConsumer Consumer>
Result<void> aggregate_groups(runtime::TaskExecutionContext& task, ColumnSpanReadContext& context,
                              std::span<const CompiledColumnExpression> keys,
                              const std::vector<ReductionSpec>& specs, const RowMask& mask,
                              Consumer& consumer) {
  ColumnGroupTable table;
  OSKEL_TRY(detail::fill_group_table(task, context, keys, specs, mask, table));
  return emit_aggregated_groups(table, task, keys.size(), specs.size(), consumer);
}

template <ChunkRowConsumer Consumer>
Result<void> compute_aggregation(runtime::TaskExecutionContext& task,
                                 ColumnSpanReadContext& context, std::vector<expr::Expression> key,
                                 std::vector<ColumnReduction> reductions, const RowMask& mask,
                                 Consumer& consumer) {
  const std::string reductions_text = detail::reductions_text(reductions);
  std::string key_text = detail::keys_text(key);
  TracedColumnSpan span("compute aggregation " + reductions_text + " over " + key_text,
                        kAggregateTarget, "reductions", reductions_text);
  span.record("key", std::move(key_text));
  auto run = [&]() -> Result<void> {
    detail::CompiledAggregation compiled =
        OSKEL_TRY(detail::compile_aggregation(context, std::move(key), std::move(reductions)));
    return aggregate_groups(task, context, std::span<const CompiledColumnExpression>(compiled.keys),
                            compiled.specs, mask, consumer);
  };
  return span.finish(run());
}

// The aggregation step of a metric series source stage over a column span. Runs once: the flag is
// set before any work, so every later step (also after a failure) answers finished at once. A
// closed partition answers finished without rows; a failure is the series read error `Eval`
// (after the quarantine report of a corrupt span).
template <ChunkRowConsumer Consumer>
Result<bool> aggregate_over_column_span(ColumnAggregationStage& stage, Consumer& consumer) {
  if (stage.aggregated) return true;
  stage.aggregated = true;
  ColumnOrientedSeriesPartition& partition = *stage.partition;
  const auto [start, end] = partition.restriction_bounds();
  const bytes::ColumnSpanHandle* span = partition.span();
  if (span == nullptr) return true;
  Result<void> out = [&]() -> Result<void> {
    ColumnSpanReadContext context(*span);
    std::optional<expr::Expression> condition = stage.condition;
    RowMask mask =
        OSKEL_TRY(compute_restriction(*stage.task, context, std::move(condition), start, end));
    return compute_aggregation(*stage.task, context, stage.key, stage.reductions, mask, consumer);
  }();
  if (!out) return fail(partition.read_failure(std::move(out).error()));
  return true;
}

}  // namespace oskel::columns
