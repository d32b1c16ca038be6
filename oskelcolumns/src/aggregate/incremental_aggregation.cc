/*
 * Computes grouped reductions by running cursors over the selected rows. Outside the dense path,
 * each reduction gets a pass of its own: argument, key and row cursors are opened side by side, a
 * grouped step folds them into a local table, and the finished states are copied into that
 * reduction's slot of the caller's table. A keys-only entry point makes a similar pass without
 * reductions, just to register the key combinations that occur. Both entry points hand over to
 * dense grouping when the caller asks for the fastest path and the keys and mask qualify.
 */
#include "oskel/columns/aggregate/incremental_aggregation.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "oskel/columns/aggregate/dense_group_aggregation.h"
#include "oskel/columns/encodings/encoded_operations.h"
#include "oskel/columns/read/chunk/column_value_sources.h"
#include "oskel/columns/read/chunk/evaluation_fallback.h"
#include "oskel/columns/read/chunk/grouped_steps.h"
#include "oskel/columns/read/chunk/logical_column_source.h"
#include "oskel/std/panic.h"

namespace oskel::columns {

using value::Value;

namespace {

// The key cursors follow the argument's (slot 0) at slots 1 … keys; with keys, a cursor over the
// input rows themselves comes last, so that every selected row is covered.
Result<AlignedCursors> open_merge_cursors(ColumnSpanReadContext& context, BoxedRunSource argument,
                                          std::span<const CompiledColumnExpression> keys,
                                          const RowMask& mask) {
  // With two keys the slots are 0 for the argument, 1 and 2 for the keys and 3 for the row cursor,
  // hence the reserve of keys plus two.
  std::vector<BoxedRunSource> sources;
  sources.reserve(keys.size() + 2);
  sources.push_back(std::move(argument));
  for (const CompiledColumnExpression& key : keys)
    sources.push_back(OSKEL_TRY(open_column_expression(key, std::nullopt, context, mask)));
  if (!keys.empty())
    sources.push_back(std::make_unique<MaskValueSource>(Value::boolean(true), mask));
  return open_slot_cursors(std::move(sources));
}

Result<void> incremental_body(runtime::TaskExecutionContext& task, ColumnSpanReadContext& context,
                              std::span<const CompiledColumnExpression> keys, const RowMask& mask,
                              std::size_t specs,
                              std::span<const ReductionSpec* const> incremental_specs,
                              ColumnGroupTable& table) {
  // Keys are reopened for every spec, because the cursors of one pass are consumed together with
  // that spec's argument.
  for (const ReductionSpec* spec : incremental_specs) {
    const MergeStep merge = merge_step_of(spec->operation);
    GroupTable partial;
    {
      BoxedRunSource argument =
          OSKEL_TRY(open_column_expression(spec->argument, std::nullopt, context, mask));
      // The last argument must agree with open_merge_cursors, which adds the trailing row cursor
      // under the same condition, that there are keys.
      GroupedStep step(merge.reduction,
                       OSKEL_TRY(open_merge_cursors(context, std::move(argument), keys, mask)),
                       keys.size(), partial, !keys.empty());
      OSKEL_TRY(drive_progress(step, task, kIncrementalRunsPerStep));
    }
    const std::size_t slot = static_cast<std::size_t>(spec->slot);
    // The step and its cursors are gone by now, so the states can be moved out of partial. Slots
    // are sized by specs, the full count, rather than by the incremental specs alone: a spec with
    // slot 2 out of 3 still writes index 2, and the other slots of the group are left to their own
    // writers.
    for (auto& [key, state] : partial) {
      GroupValues& values = group_slots(table.entry(key.as_slice()), specs);
      // Such a merge only asks whether something was counted, so a count of 3 gives true and a
      // count of 0 gives absent, never false.
      if (merge.any_defined)
        values.at(slot) = state.count > 0 ? Value::boolean(true) : Value::absent();
      else
        values.at(slot) = state.take_result(merge.reduction);
    }
  }
  return {};
}

Result<void> keys_body(runtime::TaskExecutionContext& task, ColumnSpanReadContext& context,
                       std::span<const CompiledColumnExpression> keys, const RowMask& mask,
                       ColumnGroupTable& table) {
  GroupTable seen;
  {
    std::vector<BoxedRunSource> sources;
    sources.reserve(keys.size() + 1);
    // The constant true over the mask takes the argument's place in slot 0, so a row is counted
    // even if none of its keys has a value.
    sources.push_back(std::make_unique<MaskValueSource>(Value::boolean(true), mask));
    for (const CompiledColumnExpression& key : keys)
      sources.push_back(OSKEL_TRY(open_column_expression(key, std::nullopt, context, mask)));
    GroupedStep step(GroupedReduction::Count, OSKEL_TRY(open_slot_cursors(std::move(sources))),
                     keys.size(), seen);
    OSKEL_TRY(drive_progress(step, task, kIncrementalRunsPerStep));
  }
  // The counts are dropped; only the entry matters, and it is made with zero slots as there are no
  // reductions to hold.
  for (const auto& entry : seen) (void)group_slots(table.entry(entry.first.as_slice()), 0);
  return {};
}

}  // namespace

Result<void> aggregate_incremental(runtime::TaskExecutionContext& task,
                                   ColumnSpanReadContext& context,
                                   std::span<const CompiledColumnExpression> keys,
                                   const RowMask& mask, std::size_t specs,
                                   std::span<const ReductionSpec* const> incremental_specs,
                                   ColumnGroupTable& table, IncrementalPath path) {
  TracedColumnSpan span("aggregate incremental", kAggregateTarget, "", "");
  if (path == IncrementalPath::Fastest && dense_grouping_applies(keys, mask))
    return span.finish(aggregate_dense_groups(task, context, keys, mask, specs, incremental_specs,
                                              false, table));
  return span.finish(incremental_body(task, context, keys, mask, specs, incremental_specs, table));
}

Result<void> aggregate_incremental_keys(runtime::TaskExecutionContext& task,
                                        ColumnSpanReadContext& context,
                                        std::span<const CompiledColumnExpression> keys,
                                        const RowMask& mask, ColumnGroupTable& table,
                                        IncrementalPath path) {
  TracedColumnSpan span("aggregate incremental", kAggregateTarget, "", "");
  // Zero specs, an empty spec list and the true flag select the keys-only form of dense grouping;
  // the reducing entry point passes false there.
  if (path == IncrementalPath::Fastest && dense_grouping_applies(keys, mask))
    return span.finish(aggregate_dense_groups(task, context, keys, mask, 0, {}, true, table));
  return span.finish(keys_body(task, context, keys, mask, table));
}

}  // namespace oskel::columns
