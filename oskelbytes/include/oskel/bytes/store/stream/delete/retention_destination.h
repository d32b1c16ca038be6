#pragma once

// Where the survivors of a stream deletion go. A deletion never edits a store file: every event of
// the files it reads that it does not delete is written into one new file, an ingest buffer when
// the planned region is one tick, a stable span when it holds spans. The new file is written
// under a temporary name and becomes visible under its final name only once complete (builder
// finish, or block commit and rename, then a sync of the directory), so a failure or a crash at
// any point leaves either the old files in the model or the new one, never a half-written file.
//
// The new file keeps the compression scheme of the first retained event's source file; nothing is
// chosen or trained for it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_writer.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buffer.h"
#include "oskel/bytes/persistent/stable_span/stable_span_builder.h"
#include "oskel/bytes/store/stream/delete/planned_region.h"
#include "oskel/bytes/store/stream/delete/stream_deleter_error.h"
#include "oskel/bytes/store/open/store_files.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// The final name of an ingest buffer starting at `start`: "{stem}.{high 64 bits of start, 16 hex
// digits}.{32 random hex digits}.tick".
std::filesystem::path deleter_tick_path(const StoreFiles& files, u128 start);

// Rounding a new file's keys to the tick grid of interval `t`: the start is the first key rounded
// down, the end is (last key + 1) rounded up (unchanged on a multiple; 2^128 - 1 when that does
// not fit). An interval of 0 leaves [first, last + 1).
u128 tick_floor(u128 key, u128 t);
u128 tick_end_after(u128 last, u128 t);

// What a completed destination produced.
struct RetainedStableSpan {
  BuiltStableSpan built;
  u128 start = 0;
  u128 end = 0;
  std::uint64_t sequence_recover_max = 0;
};
struct RetainedIngestBuf {
  std::filesystem::path path;
  u128 start = 0;
  u128 end = 0;
  std::uint64_t length = 0;
};

class RetentionDestination {
 public:
  enum class Kind : std::uint8_t { Empty, IngestBuf, StableSpan };

  RetentionDestination();
  explicit RetentionDestination(Kind kind);
  // Ingest buffer for `IngestBuf`, stable span for `StableSpan`, empty for `Skip`.
  static RetentionDestination for_region(PlannedRegionKind kind);

  RetentionDestination(RetentionDestination&&) noexcept;
  RetentionDestination& operator=(RetentionDestination&&) noexcept;
  // An unfinished builder removes its file; an unfinished buffer write is abandoned and its file
  // removed.
  ~RetentionDestination();

  Kind kind() const { return kind_; }
  bool has_writer() const;

  // Writes one surviving event: `text` is its decoded payload, `source` the codec of the file it
  // came from. The first event creates the file with the source's scheme. Keys must strictly
  // increase. Retaining into an empty destination stops the program.
  Result<void, StreamDeleterError> retain(const StoreFiles& files, const Compression& source,
                                          u128 key, std::string_view text);

  // The bytes the stable span builder has written (0 without one).
  std::uint64_t written_bytes() const;

  // Completion of a stable span destination: finishes the builder under the name of its range
  // rounded to ticks. None when nothing was retained (the temporary file is removed).
  Result<std::optional<RetainedStableSpan>, StreamDeleterError> finish_stable_span(
      const StoreFiles& files, u128 tick_interval);
  // Completion of an ingest buffer destination: commits the block and renames the file to its
  // final name. None when nothing was retained (the write is abandoned, the file removed).
  Result<std::optional<RetainedIngestBuf>, StreamDeleterError> finish_ingest_buf(
      const StoreFiles& files, u128 tick_interval);
  // Drops any writer (closing the builder, abandoning the buffer write) and becomes empty.
  void discard();

 private:
  struct SpanWriter;
  struct BufWriter;

  Kind kind_ = Kind::Empty;
  std::unique_ptr<SpanWriter> span_;
  std::unique_ptr<BufWriter> buf_;
  // Encoded payloads, reused from event to event.
  std::vector<std::uint8_t> encoded_;
};

}  // namespace oskel::bytes
