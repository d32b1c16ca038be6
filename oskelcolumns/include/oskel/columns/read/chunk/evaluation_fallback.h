#pragma once

// The two drivers that run chunk sources to their end over one column span.
//
// `restrict_by_evaluation` answers a condition the encoded columns cannot: it aligns the
// condition's columns, evaluates the condition once per merged run and removes from the mask every
// row on which it is not true (rows no merged run covers included). A condition that must also be
// evaluated where none of its columns has a value gets a null source over the mask, so that every
// selected row is part of some merged run. Runs inside the span "restrict eval {fallback}".
//
// `collect_group_keys` records every distinct group key occurring on the selected rows into the
// caller's table (new keys with an empty state list). Runs inside "aggregate incremental".
//
// Both check the task after every entry; on an error the mask or table keeps what was done.

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/columns/encodings/encoded_operations.h"
#include "oskel/columns/project/row_expression.h"
#include "oskel/columns/read/chunk/aligned_sources.h"
#include "oskel/columns/read/chunk/column_expression.h"
#include "oskel/columns/read/chunk/column_value_sources.h"
#include "oskel/columns/read/chunk/grouped_steps.h"
#include "oskel/columns/read/chunk/logical_column_source.h"
#include "oskel/columns/read/chunk/row_mask.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"

namespace oskel::columns {

inline constexpr std::uint64_t kConditionChunkCapacity = 4096;
inline constexpr std::string_view kRestrictProcessingTarget = "oskelcolumns::restrict::processing";
inline constexpr std::string_view kAggregateTarget = "oskelcolumns::aggregate";

namespace detail {

template <RowExpression Expr>
struct ExpressionRef {
  const Expr* expression;
  value::Value evaluate(std::span<const value::Value> row) const {
    return expression->evaluate(row);
  }
};

template <RowExpression Expr>
Result<void> restrict_by_evaluation_untraced(ColumnSpanReadContext& context, const Expr& condition,
                                             std::span<const ColumnPathBuf> paths,
                                             bool reads_rows_without_values, RowMask& mask,
                                             runtime::TaskExecutionContext& task) {
  // The sources walk a copy, so that narrowing the mask never disturbs their traversals.
  const RowMask snapshot = mask;
  std::vector<BoxedRunSource> sources;
  sources.reserve(paths.size() + 1);
  for (const ColumnPathBuf& path : paths) {
    SharedLogicalColumn column = OSKEL_TRY(context.resolve_logical_column(path));
    sources.push_back(OSKEL_TRY(open_logical_column_source(*column, context, snapshot)));
  }
  if (reads_rows_without_values)
    sources.push_back(std::make_unique<MaskValueSource>(value::Value::null(), snapshot));
  const std::size_t width = sources.size();
  AlignedCursors cursors = OSKEL_TRY(open_slot_cursors(std::move(sources)));
  ConditionRunSource<ExpressionRef<Expr>> runs(std::move(cursors), width,
                                               ExpressionRef<Expr>{&condition});
  ConditionChunk chunk(kConditionChunkCapacity);
  std::uint64_t covered = 0;
  OSKEL_TRY(runs.fill(chunk));
  while (!chunk.empty()) {
    const ConditionRun run = chunk.take();
    if (chunk.empty()) {
      chunk.clear();
      OSKEL_TRY(runs.fill(chunk));
    }
    OSKEL_TRY(task.check_budget());
    mask.deselect_range(covered, run.start_row);
    covered = run.end_row();
    if (!run.item) mask.deselect_range(run.start_row, run.end_row());
  }
  mask.deselect_from(covered);
  return {};
}

}  // namespace detail

template <RowExpression Expr>
Result<void> restrict_by_evaluation(ColumnSpanReadContext& context, const Expr& condition,
                                    std::span<const ColumnPathBuf> paths,
                                    bool reads_rows_without_values, RowMask& mask,
                                    runtime::TaskExecutionContext& task,
                                    std::string_view fallback) {
  TracedColumnSpan span("restrict eval " + std::string(fallback), kRestrictProcessingTarget,
                        "fallback", fallback);
  return span.finish(detail::restrict_by_evaluation_untraced(
      context, condition, paths, reads_rows_without_values, mask, task));
}

// `Table` maps `value::InlineList` keys to a default-constructed (empty) list of states.
template <class Table>
Result<void> collect_group_keys(ColumnSpanReadContext& context, const RowMask& mask,
                                std::span<const ColumnExpression> keys, Table& table,
                                runtime::TaskExecutionContext& task) {
  TracedColumnSpan span("aggregate incremental", kAggregateTarget, "", "");
  auto collect = [&]() -> Result<void> {
    std::vector<BoxedRunSource> sources;
    sources.reserve(keys.size() + 1);
    sources.push_back(std::make_unique<MaskValueSource>(value::Value::boolean(false), mask));
    for (const ColumnExpression& key : keys)
      sources.push_back(OSKEL_TRY(evaluate_column_expression(key, context, mask)));
    GroupTable local;
    GroupedStep step(GroupedReduction::Count, OSKEL_TRY(open_slot_cursors(std::move(sources))),
                     keys.size(), local);
    OSKEL_TRY(drive_progress(step, task, 1));
    for (const auto& entry : local) {
      const std::span<const value::Value> key = entry.first.as_slice();
      if (table.find(key) == table.end()) table.try_emplace(value::InlineList::owned_copy_of(key));
    }
    return {};
  };
  return span.finish(collect());
}

}  // namespace oskel::columns
