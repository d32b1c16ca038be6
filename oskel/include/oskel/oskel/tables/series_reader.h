#pragma once

// Reading the metric series: a read of an id range is planned as a queue of partitions, one per
// column span and one per tick of ingest buffers that the range touches, in the read's direction
// (column spans hold the lower ids, so forwards they come first), and each partition is opened
// when its turn comes. A column span partition is handed to the column store; a tick partition is
// read record by record through the tick reader.
//
// Bounds come from queries: an exclusive start or an inclusive end at the largest id and a start
// above the end are error values, never stops. Files the store has quarantined are left out of
// the plan (a tick whose buffers are all quarantined is skipped). A partition that cannot be
// opened is the error of that `next_partition` call; a corrupt or missing file met on the way is
// recorded and handed to the quarantine when the reader closes.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/store/kernel/live_set/corruption.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/bytes/store/payload/payload_decode.h"
#include "oskel/bytes/store/series/series_read_error.h"
#include "oskel/bytes/store/stream/read/stream_read_plan.h"
#include "oskel/bytes/store/tick/tick_reader.h"
#include "oskel/columns/read/search/series_search_stream.h"
#include "oskel/columns/read/span/column_span_partition.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::tables {

// A query's id bounds over the series.
struct SeriesIdBounds {
  bytes::KeyBound start = bytes::KeyBound::unbounded();
  bytes::KeyBound end = bytes::KeyBound::unbounded();
};

// How far one file of a listed partition is read: its byte limit and the ids kept from it.
struct SeriesFileLimit {
  std::optional<std::uint64_t> byte_limit;
  std::optional<bytes::StreamRegionRange> id_range;
};
using SeriesFileLimits = std::vector<std::pair<u128, SeriesFileLimit>>;

// One planned partition: a column span or the ingest buffers of one tick.
struct PlannedSeriesPartition {
  enum class Kind : std::uint8_t { ColumnSpan, Tick };
  Kind kind = Kind::Tick;
  std::optional<bytes::ColumnSpanModel> span;
  bytes::TickRange tick;
  std::vector<bytes::ReadIngestBuf> bufs;

  // The partition's own id range: the span's logical range or the tick's.
  bytes::StreamRegionRange range() const;
  // Its files with their limits (every file is limited: a buffer to its read head).
  SeriesFileLimits files() const;
};

// The effective range of a partition [start, end) under the query's bounds: the intersection,
// or an empty range where the partition's range is empty, the query's normalised range is empty
// with both bounds, or the query has no bound. Any other empty or inverted intersection is none.
std::optional<bytes::StreamRegionRange> series_partition_range(bytes::StreamRegionRange partition,
                                                               const SeriesIdBounds& bounds);

// The normalised half-open range of query bounds, refused at the largest id and when inverted.
Result<bytes::StreamRegionRange, bytes::SeriesReadError> normalised_series_range(
    const SeriesIdBounds& bounds);

// Plans a series read over a view of the store: column spans then ticks in id order (reversed
// backwards). With `limits`, only the listed files are read, each no further than its limit; a
// listed file that the view does not hold is `InvalidFileSet`.
Result<std::deque<PlannedSeriesPartition>, bytes::SeriesReadError> plan_series_read(
    const bytes::KernelReadTransaction& txn, const std::optional<SeriesFileLimits>& limits,
    const SeriesIdBounds& bounds, bytes::ReadDirection direction);

// A tick of ingest buffers being read: the tick reader with its read transaction, the
// partition's effective range, and the decode scratch of its records.
class RowOrientedSeriesReaderPartition final : public columns::SeriesPartition {
 public:
  RowOrientedSeriesReaderPartition(bytes::TickRead read, bytes::StreamRegionRange range)
      : read_(std::move(read)), range_(range) {}
  Kind kind() const override { return Kind::IngestBuffers; }
  std::unique_ptr<columns::ColumnSpanSource> take_span_source() override { return nullptr; }
  Result<void> close_tick_reader() override;
  void quarantine() override {}

  // The next record with its decoded text (valid until the next call), none at the end.
  struct Record {
    u128 id = 0;
    std::string_view text;
  };
  Result<std::optional<Record>> next_record();
  Result<std::optional<u128>> next_id();
  Result<std::optional<BufferRecord>> next_buffer_record() override;

  bytes::StreamRegionRange range() const { return range_; }
  static constexpr std::string_view label() { return "RowOrientedSeriesReaderPartition"; }

 private:
  bytes::TickRead read_;
  bytes::StreamRegionRange range_;
  bytes::PayloadDecodeScratch scratch_;
};

class SeriesRead final : public columns::SeriesReader {
 public:
  // Plans over `txn` (a fork of the caller's, or a new read transaction, owned from here).
  static Result<std::unique_ptr<SeriesRead>, bytes::SeriesReadError> create(
      bytes::KernelReadTransaction txn, const std::optional<SeriesFileLimits>& limits,
      const SeriesIdBounds& bounds, bytes::ReadDirection direction);
  ~SeriesRead() override;

  // The next partition opened: a `ColumnSpanSeriesPartition` or a
  // `RowOrientedSeriesReaderPartition`; null at the end of the plan.
  Result<std::unique_ptr<columns::SeriesPartition>> next_partition() override;
  // The planned partitions not yet taken, front first, each with the read transaction forked.
  std::optional<PlannedSeriesPartition> next_planned();
  // The first close quarantines the recorded files, drops the partitions still queued and
  // completes the read transaction; a second one is `AlreadyComplete`.
  Result<void> close() override;

  const SeriesIdBounds& bounds() const { return bounds_; }
  bytes::ReadDirection direction() const { return direction_; }
  const bytes::KernelReadTransaction& transaction() const { return txn_; }
  std::size_t queued() const { return plan_.size(); }
  static constexpr std::string_view label() { return "SeriesReader"; }

 private:
  SeriesRead(bytes::KernelReadTransaction txn, std::deque<PlannedSeriesPartition> plan,
             SeriesIdBounds bounds, bytes::ReadDirection direction);

  Result<std::unique_ptr<columns::SeriesPartition>, bytes::SeriesReadError> open(
      PlannedSeriesPartition planned);

  SeriesIdBounds bounds_;
  std::deque<PlannedSeriesPartition> plan_;
  bytes::CorruptionRegistry corruption_;
  bool closed_ = false;
  bytes::KernelReadTransaction txn_;
  bytes::ReadDirection direction_;
};

}  // namespace oskel::tables
