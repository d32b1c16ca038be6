/*
 * Turns the outcome of a maintenance job into one kernel commit: consumed buffers and spans become
 * delete operations, a produced file becomes a create operation, and both are executed as a single
 * set. Every commit path ends in run, which executes the set and renews the job's view if the set
 * held anything. The functions that produce a file then look it up by its fresh id in the renewed
 * view and return the model found there, not the one they built. Sealing an ingest buffer is
 * separate: it acts on the live set and commits nothing.
 */
#include "oskel/bytes/store/kernel/transactions/maintenance_commits.h"

#include <utility>

#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/kernel/operations/operations.h"
#include "oskel/bytes/store/random_file_id.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {

namespace {

// Executes the set; when it held anything, renews the job's view. Answers whether it applied.
Result<bool, KernelError> run(KernelMaintenanceTransaction& tx, Operations ops) {
  // Asked before the move on the next line, which gives the operations away.
  const bool applies = ops.has_operations();
  OSKEL_TRY(tx.view().kernel()->execute(std::move(ops)));
  // The lookups by id after a commit depend on this step, because the earlier view predates the
  // new file.
  if (applies) tx.renew();
  return applies;
}

void remove_stream_bufs(Operations& ops, std::vector<IngestBufModel> bufs) {
  for (auto& b : bufs) ops.add_delete_stream_buf(std::move(b));
}
// The deletion jobs pass their buffers keyed by id; the key is dropped because the delete
// operation takes the whole model.
void remove_stream_bufs(Operations& ops, ConsumedIngestBufs bufs) {
  for (auto& [id, b] : bufs) ops.add_delete_stream_buf(std::move(b));
}
void remove_stable_spans(Operations& ops, ConsumedStableSpans spans) {
  for (auto& [id, s] : spans) ops.add_delete_stable_span(std::move(s));
}

// A new span starts with equal logical and physical ranges: a file produced for 100 to 200 gets
// 100 to 200 in both. The metadata batch can later rewrite the logical range alone.
ColumnSpanModel column_span_of(ProducedColumnSpan p, const FileId& id) {
  ColumnSpanModel span;
  span.file_id = id;
  span.path = std::move(p.path);
  span.logical_range = {p.start, p.end};
  span.physical_range = {p.start, p.end};
  span.file_size = p.file_size;
  span.schema = Schema::Series;
  return span;
}

// Besides the ranges, a stream span carries its count and sequence_recover_max. find_ingest_buf
// uses the latter to number new events past the span, and has to read the span's events when it is
// not set.
StableSpanModel stable_span_of(ProducedStableSpan p, const FileId& id) {
  StableSpanModel span;
  span.file_id = id;
  span.path = std::move(p.path);
  span.logical_range = {p.start, p.end};
  span.physical_range = {p.start, p.end};
  span.file_size = p.file_size;
  span.physical_count = p.physical_count;
  span.sequence_recover_max = p.sequence_recover_max;
  span.schema = Schema::Stream;
  return span;
}

// The produced span as the renewed model holds it.
StableSpanModel produced_stable_span(const KernelMaintenanceTransaction& tx, const FileId& id) {
  auto span = tx.view().model().stream.stable_span_by_id(id);
  // The create operation has just succeeded under this id, so a missing span is a broken invariant
  // and not an error to report.
  if (!span) panic("missing stable span");
  return std::move(*span);
}

ColumnSpanModel produced_column_span(const KernelMaintenanceTransaction& tx, const FileId& id) {
  auto span = tx.view().model().series.column_span_by_id(id);
  if (!span) panic("missing stable span");
  return std::move(*span);
}

// The caller has already put its deletes in ops. The create joins the same set, so the consumed
// files leave and the new span arrives in one execution. The id is kept in a local because the
// model is moved away and the lookup afterwards needs it.
Result<StableSpanModel, KernelError> commit_with_stable_span(KernelMaintenanceTransaction& tx,
                                                             Operations ops,
                                                             ProducedStableSpan produced) {
  const FileId id = random_v4_file_id();
  ops.add_create_stable_span(stable_span_of(std::move(produced), id));
  OSKEL_TRY(run(tx, std::move(ops)));
  return produced_stable_span(tx, id);
}

Result<ColumnSpanModel, KernelError> commit_with_column_span(KernelMaintenanceTransaction& tx,
                                                             Operations ops,
                                                             ProducedColumnSpan produced) {
  const FileId id = random_v4_file_id();
  ops.add_create_column_span(column_span_of(std::move(produced), id));
  // The answer of run is ignored: the set holds at least the create, so the view is renewed even
  // when nothing was consumed.
  OSKEL_TRY(run(tx, std::move(ops)));
  return produced_column_span(tx, id);
}

// Shared by the two gen0 commits, which differ only in whether a column span replaces the buffers.
Operations series_bufs_removed(std::vector<IngestBufModel> consumed) {
  Operations ops;
  for (auto& b : consumed) ops.add_delete_series_buf(std::move(b));
  return ops;
}

}  // namespace

// Deletes the consumed buffers without a replacement. With an empty list the set is empty and the
// view is not renewed.
Result<void, KernelError> commit_series_gen0_consumed(KernelMaintenanceTransaction& tx,
                                                      std::vector<IngestBufModel> consumed) {
  OSKEL_TRY(run(tx, series_bufs_removed(std::move(consumed))));
  return {};
}

Result<ColumnSpanModel, KernelError> commit_series_gen0(KernelMaintenanceTransaction& tx,
                                                        std::vector<IngestBufModel> consumed,
                                                        ProducedColumnSpan produced) {
  return commit_with_column_span(tx, series_bufs_removed(std::move(consumed)), std::move(produced));
}

// The inputs here are column spans and not ingest buffers, so a generation of spans is replaced by
// one new span.
Result<ColumnSpanModel, KernelError> commit_series_gen1(KernelMaintenanceTransaction& tx,
                                                        std::vector<ColumnSpanModel> consumed,
                                                        ProducedColumnSpan produced) {
  Operations ops;
  for (auto& s : consumed) ops.add_delete_column_span(std::move(s));
  return commit_with_column_span(tx, std::move(ops), std::move(produced));
}

// Used when the consumed buffers and spans have no successor; both kinds are deleted in the same
// set.
Result<void, KernelError> commit_stream_coalesce_consumed(KernelMaintenanceTransaction& tx,
                                                          std::vector<IngestBufModel> bufs,
                                                          ConsumedStableSpans spans) {
  Operations ops;
  remove_stream_bufs(ops, std::move(bufs));
  remove_stable_spans(ops, std::move(spans));
  OSKEL_TRY(run(tx, std::move(ops)));
  return {};
}

// Stream buffers and existing stable spans may be consumed together, and one new stable span takes
// their place.
Result<StableSpanModel, KernelError> commit_stream_coalesce(KernelMaintenanceTransaction& tx,
                                                            std::vector<IngestBufModel> bufs,
                                                            ConsumedStableSpans spans,
                                                            ProducedStableSpan produced) {
  Operations ops;
  remove_stream_bufs(ops, std::move(bufs));
  remove_stable_spans(ops, std::move(spans));
  return commit_with_stable_span(tx, std::move(ops), std::move(produced));
}

Result<void, KernelError> commit_deletion_consumed(KernelMaintenanceTransaction& tx,
                                                   ConsumedIngestBufs bufs,
                                                   ConsumedStableSpans spans) {
  Operations ops;
  remove_stream_bufs(ops, std::move(bufs));
  remove_stable_spans(ops, std::move(spans));
  OSKEL_TRY(run(tx, std::move(ops)));
  return {};
}

// Replaces the consumed buffers by one new ingest buffer. No stable spans are taken, and the
// result comes from the renewed view.
Result<IngestBufModel, KernelError> commit_deletion_into_ingest_buf(
    KernelMaintenanceTransaction& tx, ConsumedIngestBufs bufs, IngestBufModel produced) {
  Operations ops;
  remove_stream_bufs(ops, std::move(bufs));
  const FileId id = random_v4_file_id();
  // The id and the schema are overwritten whatever the caller put there; the other fields of
  // produced are stored as given.
  produced.file_id = id;
  produced.schema = Schema::Stream;
  ops.add_create_stream_buf(std::move(produced));
  OSKEL_TRY(run(tx, std::move(ops)));
  auto buf = tx.view().model().stream.ingest_buf_by_id(id);
  if (!buf) panic("missing ingest buf");
  return std::move(*buf);
}

Result<StableSpanModel, KernelError> commit_deletion_into_stable_span(
    KernelMaintenanceTransaction& tx, ConsumedIngestBufs bufs, ConsumedStableSpans spans,
    ProducedStableSpan produced) {
  Operations ops;
  remove_stream_bufs(ops, std::move(bufs));
  remove_stable_spans(ops, std::move(spans));
  return commit_with_stable_span(tx, std::move(ops), std::move(produced));
}

// Without a live set or without a buffer nothing changes. Otherwise the whole step runs under the
// ingest lock, which is passed on as proof that it is held.
void Kernel::seal_ingest_buf(std::optional<IngestBufModel> buf) {
  if (!live_set_) return;
  auto guard = live_set_->lock_ingest();
  if (!buf) return;
  const QuarantineKey key = QuarantineKey::from_ingest_buf(*buf);
  // The key has to be computed before this reset, which destroys the model it comes from;
  // afterwards only the key identifies the buffer.
  buf.reset();
  live_set_->make_ingest_buf_read_only(guard, key);
}

}  // namespace oskel::bytes
