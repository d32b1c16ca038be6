/*
 * Removes a key range from the series part of the store in one maintenance transaction. run checks
 * the bounds, the alignment and the spans at the edges before it changes anything, then plans
 * which buffers and spans to remove or shrink, seals the buffers and executes all of it as one set
 * of operations. Each failing step returns with its own error kind, which
 * series_truncate_error_category sorts into caller mistakes, a busy store and internal failures.
 */
#include "oskel/bytes/store/series/series_truncation.h"

#include <algorithm>
#include <utility>

#include "oskel/bytes/store/store_metrics.h"
#include "oskel/bytes/store/stream/truncate/truncate_on_tick.h"

namespace oskel::bytes {

ErrorCategory series_truncate_error_category(int code) {
  using K = SeriesTruncateError::Kind;
  switch (static_cast<K>(code)) {
    case K::InvalidRange:
    case K::InsideColumnSpan:
    case K::InvalidBounds: return ErrorCategory::kInvalidInput;
    case K::MaintenanceAlreadyRunning: return ErrorCategory::kExhausted;
    default: return ErrorCategory::kInternal;
  }
}

SeriesTruncationWork plan_series_truncation(const SeriesModel& model, u128 tick_interval,
                                            const StreamRegionRange& range) {
  return plan_truncation<SeriesTruncationWork>(model, tick_interval, range);
}

Result<void, SeriesTruncateError> SeriesTruncation::run(Kernel& kernel, KeyBound start,
                                                        KeyBound end) {
  using K = SeriesTruncateError::Kind;
  // An unfinished maintenance run elsewhere and a failed start are separate outcomes; both must be
  // ruled out before take hands over the transaction.
  BeginMaintenance begun = kernel.begin_maintenance();
  if (begun.in_progress())
    return std::unexpected(SeriesTruncateError(K::MaintenanceAlreadyRunning));
  if (begun.failed()) {
    return std::unexpected(SeriesTruncateError(K::BeginTransaction, begun.error().to_error()));
  }
  KernelMaintenanceTransaction txn = std::move(begun).take();

  const auto range = ReadBoundsRange{start, end}.checked();
  if (!range)
    return std::unexpected(SeriesTruncateError(K::InvalidBounds, range.error().to_error()));

  const SeriesModel& model = txn.view().model().series;
  const TickInterval interval = txn.view().params().tick_interval;
  // Whether a side was given at all is passed along, because the checked range alone no longer
  // shows that a bound was open.
  if (!truncation_range_aligned(model, interval, start.kind != KeyBound::Kind::Unbounded,
                                end.kind != KeyBound::Kind::Unbounded, *range)) {
    return std::unexpected(SeriesTruncateError(K::InvalidRange));
  }

  // A shrink operation carries a single remaining range per span, so a cut that would leave a
  // piece on both sides is refused here.
  if (truncation_cuts_a_span_in_two(model, *range))
    return std::unexpected(SeriesTruncateError(K::InsideColumnSpan));

  SeriesTruncationWork work = plan_series_truncation(model, interval, *range);
  if (!work.bufs_to_remove.empty()) {
    // Sealing comes before the delete operations are built, because the loops below move the
    // buffers out of work.
    if (auto sealed = txn.seal_ingest_bufs(work.bufs_to_remove); !sealed) {
      return std::unexpected(SeriesTruncateError(K::EnsureReadOnly, sealed.error()));
    }
  }

  StoreMetrics& metrics = StoreMetrics::get();
  // These three count planned work and are raised before execute, so they also move when execute
  // then fails. The sizes must be read before the loops below empty the elements.
  metrics.series_truncate_ingest_buf_remove.add(work.bufs_to_remove.size());
  metrics.series_truncate_column_span_remove.add(work.spans_to_remove.size());
  metrics.series_truncate_column_span_resize.add(work.spans_to_shrink.size());
  Operations ops;
  for (IngestBufModel& b : work.bufs_to_remove) ops.add_delete_series_buf(std::move(b));
  for (ColumnSpanModel& s : work.spans_to_remove) ops.add_delete_column_span(std::move(s));
  for (auto& [span, r] : work.spans_to_shrink) ops.add_shrink_column_span(std::move(span), r);
  // A range that touches nothing skips execute but still counts as a completed truncation.
  if (ops.has_operations()) {
    if (auto r = txn.execute(std::move(ops)); !r) {
      return std::unexpected(SeriesTruncateError(K::Truncate, r.error().to_error()));
    }
  }
  metrics.series_truncate_complete.add();
  txn.complete_locked();
  return {};
}

}  // namespace oskel::bytes
