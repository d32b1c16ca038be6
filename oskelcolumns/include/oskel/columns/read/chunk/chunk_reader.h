#pragma once

// The chunk reader: reads the projected columns of one column span and hands every row that the
// span's row mask selects to a consumer, in ascending row order, with the values those columns
// have in that row. It opens one run source per column expression (through `evaluate`, the
// columnar expression layer bound to the span's read context and the task's runtime handles),
// opens and orders the cursors, drives the projection group by group and delivers the trailing
// selected rows last. Everything it creates is dropped before it returns.

#include <concepts>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "oskel/columns/read/chunk/chunk_row_projection.h"
#include "oskel/columns/read/chunk/run_cursor.h"
#include "oskel/columns/read/chunk/run_source.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"

namespace oskel::columns {

// Opens the run source of one column expression over the rows a mask selects.
template <class F, class Expr>
concept ColumnExpressionEvaluator = requires(F& f, const Expr& e, const RowMask& m) {
  { f(e, m) } -> std::same_as<Result<BoxedRunSource>>;
};

// Answers whether the read ended with a stop of the consumer (or, after the last group, with the
// position already at the mask's row count).
template <class Expr, ChunkRowConsumer Consumer, ColumnExpressionEvaluator<Expr> Evaluate>
Result<bool> read_chunk_rows(runtime::TaskExecutionContext& task, std::span<const Expr> columns,
                             const RowMask& mask, Consumer& consumer, Evaluate&& evaluate) {
  std::vector<BoxedRunSource> sources;
  sources.reserve(columns.size());
  for (const Expr& column : columns) sources.push_back(OSKEL_TRY(evaluate(column, mask)));

  std::vector<RunCursor> cursors;
  cursors.reserve(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    RunCursor cursor = OSKEL_TRY(RunCursor::open(std::move(sources[i]), i));
    // A column without any value keeps its slot absent in every row and costs nothing further.
    if (!cursor.exhausted) cursors.push_back(std::move(cursor));
  }
  sources.clear();
  if (cursors.size() > 1) sort_run_cursors(cursors);

  ChunkRowProjection<Consumer> projection(task, mask, columns.size(), std::move(cursors), consumer);
  // One group per call. A group's outcome is examined before the next group is handled: after
  // a failure or a stop the consumer must not see another row, and the first error is the one
  // reported.
  OutcomeChunk out(1);
  for (;;) {
    OSKEL_TRY(projection.project_chunk_rows(out));
    if (out.empty()) break;
    StepOutcome outcome = std::move(out.take().item);
    out.clear();
    if (outcome.error) return fail(std::move(*outcome.error));
    if (outcome.stopped) return true;
  }
  projection.drop_cursors();
  return projection.deliver_absent_rows(mask.row_count());
}

}  // namespace oskel::columns
