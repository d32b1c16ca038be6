#include "oskel/bytes/persistent/abandon.h"

#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/platform/fs.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {

IngestBufWriterParts::~IngestBufWriterParts() {
  // A writer that lost its parts has nothing to give back; stopping the program from a
  // destructor would end the process, so only an explicit abort reports that invariant.
  if (finished_ || buffer_.is_empty() || block_.is_empty()) return;
  // Teardown never fails: a broken mark count met here cannot be reported to anyone.
  try {
    abort();
  } catch (const Panic&) {}
}

void IngestBufWriterParts::abort() noexcept(false) {
  if (finished_) return;
  if (buffer_.is_empty() || block_.is_empty()) panic("attempt to take from uninitialized cell");
  buffer_.get()->end_read();
  std::unique_ptr<IngestBlockHandle> block = block_.take();
  std::shared_ptr<IngestBufShared> buffer = buffer_.take();
  finished_ = true;
  std::filesystem::path path = buffer->path();
  StoreMetrics::get().ingest_buf_write_abort.add();

  // The block's records never become visible: its page is completed as aborted and the commit
  // appends nothing. Failures are dropped (the owner is being torn down).
  block->discard_entries();
  if (block->commit_page(kIngestBlockAborted)) (void)block->commit();
  buffer->end_write();

  // Closing succeeds only when no other reader or writer is active, and a closed buffer begins
  // no new block, so its committed block count is final from here on.
  const bool closed_here = buffer->make_read_only().has_value();
  const bool holds_committed = buffer->committed_blocks() != 0;
  block.reset();
  // The buffer's file goes only when nothing in it was ever committed and nobody else uses it:
  // deleting by path must never take committed data (or another writer's file) with it.
  if (closed_here && !holds_committed) (void)platform::remove_file(path);
}

void SeriesGen0CoalesceResources::abandon() {
  if (!abandoned_) {
    abandoned_ = true;
    release_span_references();
    drop_buffered_state();
    if (!take_output_state()) panic("reading uninitialized cell");
    complete_maintenance_locked();
  }
  series_coalesced_gen0_abandon_metric().increment();
}

bool ReadTransactionOnce::complete_once() {
  if (completed_) return true;
  completed_ = true;
  complete_locked_();
  return false;
}

// The storage catalogue's cell.
runtime::MetricCell& series_coalesced_gen0_abandon_metric() noexcept {
  return StoreMetrics::get().series_coalesced_gen0_abandon;
}

}  // namespace oskel::bytes
