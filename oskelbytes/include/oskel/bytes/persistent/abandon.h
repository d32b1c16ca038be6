#pragma once

// End paths of writers and maintenance jobs that stop without finishing. Each gives back what
// its owner held (ingest blocks, active-read and active-write marks, span references, a
// maintenance or read transaction), runs at most once, and never fails: every error it meets is
// dropped, because it runs while its owner is torn down.

#include <cstdint>
#include <functional>
#include <memory>

#include "oskel/bytes/persistent/ingest_buf/ingest_buffer.h"
#include "oskel/runtime/metrics.h"
#include "oskel/std/error.h"
#include "oskel/std/option_cell.h"

namespace oskel::bytes {

// What aborting needs of the writer's open ingest block.
class IngestBlockHandle {
 public:
  virtual ~IngestBlockHandle() = default;
  // Forgets the block's pending record entries.
  virtual void discard_entries() = 0;
  // Completes the block's page with a completion kind and flushes the file; once per block.
  virtual Result<void> commit_page(std::uint8_t completion_kind) = 0;
  // Appends the block's pending record entries to the buffer's index; once per block.
  virtual Result<void> commit() = 0;
};

// The parts of an ingest buffer writer that its abort gives back. While open, the writer holds
// one active read and one active write of the buffer.
class IngestBufWriterParts {
 public:
  IngestBufWriterParts(std::shared_ptr<IngestBufShared> buffer,
                       std::unique_ptr<IngestBlockHandle> block) {
    if (buffer) buffer_.set(std::move(buffer));
    if (block) block_.set(std::move(block));
  }
  IngestBufWriterParts(const IngestBufWriterParts&) = delete;
  IngestBufWriterParts& operator=(const IngestBufWriterParts&) = delete;
  // Dropping an unfinished writer aborts it (when it still holds its parts).
  ~IngestBufWriterParts();

  bool finished() const { return finished_; }
  // Marks the write finished: its owner committed it and gave its marks back.
  void set_finished() { finished_ = true; }

  // Gives back an unfinished write: releases the read mark, completes the block's page as
  // aborted (its records never become visible), releases the write mark and closes the buffer.
  // The buffer's file is then deleted only when the buffer was closed here and holds no
  // committed block, so a file with committed data is never removed. Does nothing when
  // finished; afterwards the write is finished. A writer without its block or buffer is a
  // broken invariant ("attempt to take from uninitialized cell").
  void abort() noexcept(false);

 private:
  bool finished_ = false;
  OptionCell<std::shared_ptr<IngestBufShared>> buffer_;
  OptionCell<std::unique_ptr<IngestBlockHandle>> block_;
};

// The resources of a series gen0 coalescing job that abandoning it gives back. The metric series
// storage's job derives from this and supplies the steps.
class SeriesGen0CoalesceResources {
 public:
  virtual ~SeriesGen0CoalesceResources() = default;

  // Gives back an unfinished job: on the first call releases the span references of its read,
  // drops its buffered input and rows, discards its output state (which must be present:
  // "reading uninitialized cell") and completes its maintenance transaction under the store's
  // sync lock. Every call, the first and any later one, counts SERIES_COALESCED_GEN0_ABANDON.
  void abandon();
  bool abandoned() const { return abandoned_; }

 protected:
  virtual void release_span_references() = 0;
  virtual void drop_buffered_state() = 0;
  // Takes the output state out and discards it; false when it was not present.
  virtual bool take_output_state() = 0;
  virtual void complete_maintenance_locked() = 0;

 private:
  bool abandoned_ = false;
};

// A read transaction that is completed at most once.
class ReadTransactionOnce {
 public:
  // `complete_locked` completes the kernel read transaction under the store's sync lock.
  explicit ReadTransactionOnce(std::function<void()> complete_locked)
      : complete_locked_(std::move(complete_locked)) {}

  // True when it had already been completed (nothing is done); false when this call completed
  // it.
  bool complete_once();
  bool completed() const { return completed_; }

 private:
  std::function<void()> complete_locked_;
  bool completed_ = false;
};

// The count of series gen0 coalescing jobs abandoned (process-wide).
runtime::MetricCell& series_coalesced_gen0_abandon_metric() noexcept;

}  // namespace oskel::bytes
