#pragma once

// The projection of a metric series query over one column span: no record is built. The span's
// rows are restricted to those the condition and the id range select; every projection expression
// is compiled over the span's columns and evaluated run by run at those rows only; each selected
// row at which some expression has a value is handed to the row consumer (the first stage of the
// partition's pipeline, one of the consumer kinds of chunk_row_consumers.h) with one value per
// expression, the absent value where an expression has none.
//
// Three layers: the source stage's step (`project_over_column_span`, which runs once per stage),
// the projection of one partition (range check, read context, restriction, and the partition's
// failure path: quarantine of a corrupt span and the series read error `Eval`), and
// `compute_projection` (compilation, then the chunk reader).

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "oskel/columns/encodings/encoded_operations.h"
#include "oskel/columns/eval/compiled_column_expression.h"
#include "oskel/columns/read/chunk/chunk_reader.h"
#include "oskel/columns/read/chunk/chunk_row_consumer.h"
#include "oskel/columns/read/dimension/dimension_name_scan.h"
#include "oskel/columns/read/span/column_span_partition.h"
#include "oskel/columns/restrict/processing.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/value/expr/text_form.h"
#include "oskel/value/expr/tree.h"

namespace oskel::columns {

inline constexpr std::string_view kProjectTarget = "oskelcolumns::project";

namespace detail {

// Hands on only the rows at which some expression has a value.
template <ChunkRowConsumer Consumer>
class ValuedRows {
 public:
  explicit ValuedRows(Consumer& consumer) : consumer_(&consumer) {}
  Result<RowAnswer> consume(std::span<const value::Value> row) {
    for (const value::Value& v : row)
      if (v.is_present()) return consumer_->consume(row);
    return RowAnswer::Continue;
  }

 private:
  Consumer* consumer_;
};

std::string projection_text(std::span<const expr::Expression> projection);

// The diagnostic span of one projection; it reaches the engine's diagnostics through the columnar
// span seam.
inline TracedColumnSpan open_projection_span(const std::string& projection) {
  return TracedColumnSpan("compute projection " + projection, kProjectTarget, "projection",
                          projection);
}

}  // namespace detail

// The compiled expressions' values at the selected rows, merged by row, into the consumer.
// Answers whether the consumer asked to stop, or the first failure.
template <ChunkRowConsumer Consumer>
Result<bool> project_chunks(runtime::TaskExecutionContext& task, ColumnSpanReadContext& context,
                            std::span<const CompiledColumnExpression> expressions,
                            const RowMask& mask, Consumer& consumer) {
  detail::ValuedRows<Consumer> valued(consumer);
  return read_chunk_rows(task, expressions, mask, valued,
                         [&](const CompiledColumnExpression& e, const RowMask& m) {
                           return open_column_expression(e, std::nullopt, context, m);
                         });
}

template <ChunkRowConsumer Consumer>
Result<ReadOutcome> compute_projection(runtime::TaskExecutionContext& task,
                                       ColumnSpanReadContext& context,
                                       std::vector<expr::Expression> projection, RowMask mask,
                                       Consumer& consumer) {
  TracedColumnSpan span = detail::open_projection_span(detail::projection_text(projection));
  auto run = [&]() -> Result<ReadOutcome> {
    std::vector<CompiledColumnExpression> compiled;
    compiled.reserve(projection.size());
    for (expr::Expression& e : projection)
      compiled.push_back(OSKEL_TRY(compile_projection_expression(std::move(e))));
    projection.clear();
    const bool stopped = OSKEL_TRY(project_chunks(
        task, context, std::span<const CompiledColumnExpression>(compiled), mask, consumer));
    return stopped ? ReadOutcome::Stopped : ReadOutcome::NotStopped;
  };
  return span.finish(run());
}

// The projection of one partition; failures come back as the series read error `Eval`.
template <ChunkRowConsumer Consumer>
Result<ReadOutcome> project_partition(runtime::TaskExecutionContext& task,
                                      ColumnOrientedSeriesPartition& partition,
                                      const std::optional<expr::Expression>& condition,
                                      std::span<const expr::Expression> projection,
                                      Consumer& consumer) {
  const auto [start, end] = partition.restriction_bounds();
  const bytes::ColumnSpanHandle* span = partition.span();
  if (span == nullptr) return ReadOutcome::NotRead;
  ColumnSpanReadContext context(*span);
  auto run = [&]() -> Result<ReadOutcome> {
    RowMask mask = OSKEL_TRY(compute_restriction(task, context, condition, start, end));
    std::vector<expr::Expression> copied(projection.begin(), projection.end());
    return compute_projection(task, context, std::move(copied), std::move(mask), consumer);
  };
  Result<ReadOutcome> out = run();
  if (!out) return fail(partition.read_failure(std::move(out).error()));
  return out;
}

// What the reading of a span's rows by the metric series conventions is given besides the rows:
// the names of the definitions the span holds, each split at "." into its path.
struct ConventionRowNames {
  const MetricNameSet* definitions = nullptr;
};

// Reads for the caller the span's rows that the mask selects, from the record's root: one row per
// selected row at which some projected expression has a value, into the consumer (the caller's
// two arguments, handed on unchanged). Answers whether the consumer asked to stop.
template <ChunkRowConsumer Consumer>
Result<ReadOutcome> read_convention_rows(ColumnSpanReadContext& context,
                                         const ConventionRowNames& names,
                                         runtime::TaskExecutionContext& task, const RowMask& mask,
                                         std::span<const expr::Expression> projection,
                                         Consumer& consumer) {
  (void)names;
  std::vector<expr::Expression> copied(projection.begin(), projection.end());
  return compute_projection(task, context, std::move(copied), mask, consumer);
}

// The reading of a restricted span's rows: the definitions set, the read context, the task, the
// mask and the caller's two arguments go to the convention reader, whose error is the answer.
template <ChunkRowConsumer Consumer>
Result<ReadOutcome> read_restricted_span_rows(const MetricNameSet& definitions,
                                              ColumnSpanReadContext& context,
                                              runtime::TaskExecutionContext& task,
                                              const RowMask& mask,
                                              std::span<const expr::Expression> projection,
                                              Consumer& consumer) {
  return read_convention_rows(context, ConventionRowNames{&definitions}, task, mask, projection,
                              consumer);
}

// The restricted scan of one column span, once per span: the exact mask of the condition within
// the id range; a span that selects no row gives nothing (and reads neither its definitions nor
// its rows); otherwise the span's definitions are collected and its selected rows read by the
// conventions. `projection` and `consumer` are the caller's, handed on unchanged.
template <ChunkRowConsumer Consumer>
Result<ReadOutcome> scan_restricted_span(runtime::TaskExecutionContext& task,
                                         const bytes::ColumnSpanHandle& span,
                                         const std::optional<expr::Expression>& condition,
                                         IdBound start, IdBound end,
                                         std::span<const expr::Expression> projection,
                                         Consumer& consumer) {
  ColumnSpanReadContext context(span);
  const RowMask mask = OSKEL_TRY(compute_restriction(task, context, condition, start, end));
  if (mask.selects_none()) return ReadOutcome::NotRead;
  MetricNameSet definitions;
  OSKEL_TRY(collect_definition_names(span, task, definitions));
  return read_restricted_span_rows(definitions, context, task, mask, projection, consumer);
}

// The projection step of a metric series source stage over a column span: runs once (the flag is
// set before any work, so a failed step is not repeated) and answers finished.
template <ChunkRowConsumer Consumer>
Result<bool> project_over_column_span(runtime::TaskExecutionContext& task,
                                      ColumnOrientedSeriesPartition& partition,
                                      const std::optional<expr::Expression>& condition,
                                      std::span<const expr::Expression> projection, bool& projected,
                                      Consumer& consumer) {
  if (projected) return true;
  projected = true;
  OSKEL_TRY(project_partition(task, partition, condition, projection, consumer));
  return true;
}

}  // namespace oskel::columns
