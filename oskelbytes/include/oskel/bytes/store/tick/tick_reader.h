#pragma once

// Reading the records of one tick: the tick's ingest buffers, each read within the query's range
// and in its direction, merged by record key into one ordered stream. A key written again in a
// later buffer of the tick replaces the earlier record, so of several records with one key only
// the one from the buffer latest in the tick is returned.
//
// Buffers come in their order within the tick. Equal orders are accepted and merged in the order
// given (the later one wins): buffers that predate the numbering all carry order 0. Only a
// decrease is a broken plan and stops the program.
//
// Each record's frame is checked against the file before its key is handed out: the read state
// indexes a mapping of the file, and a record whose header no longer reads back as the indexed one
// means the file was damaged underneath the index. That is a corruption error of the buffer,
// never a record.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "oskel/bytes/persistent/chunked_payload.h"
#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/store/stream/read/stream_read_plan.h"
#include "oskel/bytes/store/kernel/live_set/corruption.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/bytes/store/stream/read/lazy_ingest_buf.h"
#include "oskel/bytes/store/series/series_read_error.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// One record of a tick. Its bytes borrow the reader's files and stay valid while the reader lives.
struct TickRecord {
  u128 key = 0;
  // The stored payload, encoded under `compression`.
  std::span<const std::uint8_t> payload;
  const Compression* compression = nullptr;
  // The buffer it came from, and its position in the reader's list.
  const IngestBufModel* buf = nullptr;
  std::size_t buf_index = 0;

  ChunkedPayload chunked() const { return ChunkedPayload::whole(payload); }
};

class TickRecordReader {
 public:
  enum class State : std::uint8_t { Empty, Single, Merging };

  // Opens one read per buffer, within the part of `region` (the tick) inside `read`. A buffer that
  // cannot be opened fails the whole begin and the reads opened so far are released. Adds one
  // buffer read per buffer to `stats`.
  static Result<TickRecordReader> begin(LiveSet& live, const std::vector<ReadIngestBuf>& bufs,
                                        StreamRegionRange region, StreamRegionRange read,
                                        ReadDirection direction, ReadStatistics& stats);
  // The same within a query's bounds.
  static Result<TickRecordReader> begin(LiveSet& live, const std::vector<ReadIngestBuf>& bufs,
                                        StreamRegionRange region, const ReadBoundsRange& bounds,
                                        ReadDirection direction, ReadStatistics& stats);

  TickRecordReader(TickRecordReader&&) noexcept = default;
  TickRecordReader& operator=(TickRecordReader&&) = delete;

  // The next record of the tick, none at its end (and on every call after it), or the error of
  // the buffer read that failed.
  Result<std::optional<TickRecord>> next_record();
  // The next record's key only. A failure that means a corrupt or missing file records that
  // buffer in `corruption` before the error is returned as ReadTickRecord.
  Result<std::optional<u128>, SeriesReadError> next_id(CorruptionRegistry& corruption);

  // The buffer whose read failed last, if any.
  const IngestBufModel* failed_buf() const;

  State state() const;
  ReadDirection direction() const { return direction_; }
  std::size_t buf_count() const { return reads_.size(); }

 private:
  struct BufRead {
    LazyIngestBuf buf;
    std::optional<IngestBufReader::Record> peek;
    bool exhausted = false;
  };
  TickRecordReader() = default;
  // One record of buffer `i`, its frame checked; none at the buffer's end.
  Result<std::optional<IngestBufReader::Record>> read_one(std::size_t i);
  // The index of the buffer whose peeked record comes next; none at the end of the tick.
  Result<std::optional<std::size_t>> select();

  std::vector<BufRead> reads_;
  ReadDirection direction_ = ReadDirection::Forwards;
  std::optional<std::size_t> failed_;
};

// A tick read as a series partition or a maintenance pass holds it: the tick reader, the read
// transaction that keeps its files alive, and the corrupt files met on the way, handed to the
// store's quarantine when the read closes.
class TickRead {
 public:
  // Opens the tick's buffers within `bounds`; a failed open is BeginReadTick around its cause.
  static Result<TickRead, SeriesReadError> open(KernelReadTransaction txn,
                                                const std::vector<ReadIngestBuf>& bufs,
                                                StreamRegionRange tick,
                                                const ReadBoundsRange& bounds,
                                                ReadDirection direction);

  TickRead(TickRead&&) noexcept = default;
  TickRead& operator=(TickRead&&) = delete;

  // As the reader's; a record read failure that means a corrupt or missing file records the
  // buffer, and the error is ReadTickRecord around it.
  Result<std::optional<TickRecord>, SeriesReadError> next_record();
  Result<std::optional<u128>, SeriesReadError> next_id();

  // The first close hands the recorded files to the quarantine, drops the tick reader and
  // completes the read transaction; a second one is AlreadyComplete and changes nothing.
  Result<void, SeriesReadError> close();

  const CorruptionRegistry& corruption() const { return corruption_; }
  const ReadStatistics& statistics() const { return stats_; }
  bool closed() const { return closed_; }
  static constexpr std::string_view name() { return "TickReader"; }

 private:
  TickRead(KernelReadTransaction txn) : txn_(std::move(txn)) {}
  LiveSet& live() const;

  KernelReadTransaction txn_;
  std::optional<TickRecordReader> reader_;
  CorruptionRegistry corruption_;
  ReadStatistics stats_;
  bool closed_ = false;
};

}  // namespace oskel::bytes
