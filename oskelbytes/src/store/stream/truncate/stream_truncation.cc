/*
 * Removes a range of keys from a stream by deleting ingest buffers and deleting or shrinking
 * stable spans. `StreamTruncation::run` opens a maintenance transaction, checks the bounds against
 * the model, plans the work, seals the affected buffers and commits. The order matters: checks and
 * sealing come before the commit, so a refusal at those steps leaves the model's entries in place.
 */
#include "oskel/bytes/store/stream/truncate/stream_truncation.h"

#include <algorithm>
#include <utility>

#include "oskel/bytes/store/store_metrics.h"
#include "oskel/bytes/store/stream/truncate/truncate_on_tick.h"

namespace oskel::bytes {

// Bad bounds are the caller's to correct, and a running maintenance is a matter of trying later.
// Kinds not listed, such as a failed seal or commit, count as internal.
ErrorCategory stream_truncate_error_category(int code) {
  using K = StreamTruncateError::Kind;
  switch (static_cast<K>(code)) {
    case K::InvalidRange:
    case K::InsideStableSpan:
    case K::InvalidBounds: return ErrorCategory::kInvalidInput;
    case K::MaintenanceAlreadyRunning: return ErrorCategory::kExhausted;
    default: return ErrorCategory::kInternal;
  }
}

StreamTruncationWork plan_stream_truncation(const StreamModel& model, u128 tick_interval,
                                            const StreamRegionRange& range) {
  return plan_truncation<StreamTruncationWork>(model, tick_interval, range);
}

Result<void, KernelError> commit_stream_truncation(KernelMaintenanceTransaction& txn,
                                                   StreamTruncationWork work) {
  // Deletes and shrinks are gathered into one `Operations` value and handed over in a single
  // `execute` call, not one transaction step per entry.
  Operations ops;
  for (IngestBufModel& b : work.bufs_to_remove) ops.add_delete_stream_buf(std::move(b));
  for (StableSpanModel& s : work.spans_to_remove) ops.add_delete_stable_span(std::move(s));
  for (auto& [span, range] : work.spans_to_shrink)
    ops.add_shrink_stable_span(std::move(span), range);
  // An empty plan is a success and skips both `execute` and `renew`; `run` still counts the
  // truncation as complete.
  if (!ops.has_operations()) return {};
  if (auto r = txn.execute(std::move(ops)); !r) return r;
  txn.renew();
  return {};
}

Result<void, StreamTruncateError> StreamTruncation::run(Kernel& kernel, KeyBound start,
                                                        KeyBound end) {
  using K = StreamTruncateError::Kind;
  // The transaction is taken before the bounds are looked at, so a busy kernel is reported ahead
  // of an invalid range.
  BeginMaintenance begun = kernel.begin_maintenance();
  if (begun.in_progress())
    return std::unexpected(StreamTruncateError(K::MaintenanceAlreadyRunning));
  if (begun.failed())
    return std::unexpected(StreamTruncateError(K::BeginTransaction, begun.error()));
  KernelMaintenanceTransaction txn = std::move(begun).take();

  const auto range = ReadBoundsRange{start, end}.checked();
  if (!range) return std::unexpected(StreamTruncateError(K::InvalidBounds, range.error()));

  // The model and the interval both come from the transaction's view, and the alignment check, the
  // span check and the plan use these same values.
  const StreamModel& model = txn.view().model().stream;
  const TickInterval interval = txn.view().params().tick_interval;
  // The two flags tell the check which sides the caller gave. After `checked()` the range holds
  // plain numbers, so an unbounded side could no longer be told from a given one.
  if (!truncation_range_aligned(model, interval, start.kind != KeyBound::Kind::Unbounded,
                                end.kind != KeyBound::Kind::Unbounded, *range)) {
    return std::unexpected(StreamTruncateError(K::InvalidRange));
  }
  if (truncation_cuts_a_span_in_two(model, *range))
    return std::unexpected(StreamTruncateError(K::InsideStableSpan));

  StreamTruncationWork work = plan_stream_truncation(model, interval, *range);
  // Writers stop appending to the buffers before they leave the model; a buffer the live set
  // refuses to seal (a writer still holds it) fails the call before anything is removed.
  if (!work.bufs_to_remove.empty()) {
    if (auto sealed = txn.seal_ingest_bufs(work.bufs_to_remove); !sealed) {
      return std::unexpected(StreamTruncateError(K::EnsureReadOnly, sealed.error()));
    }
  }

  StoreMetrics& metrics = StoreMetrics::get();
  // The sizes must be read before `std::move(work)` gives the lists away. They count planned work;
  // the complete counter below moves only once the commit has succeeded.
  metrics.stream_truncate_ingest_buf_remove.add(work.bufs_to_remove.size());
  metrics.stream_truncate_stable_span_remove.add(work.spans_to_remove.size());
  metrics.stream_truncate_stable_span_resize.add(work.spans_to_shrink.size());
  if (auto r = commit_stream_truncation(txn, std::move(work)); !r) {
    return std::unexpected(StreamTruncateError(K::Truncate, r.error()));
  }
  metrics.stream_truncate_complete.add();
  txn.complete_locked();
  return {};
}

}  // namespace oskel::bytes
