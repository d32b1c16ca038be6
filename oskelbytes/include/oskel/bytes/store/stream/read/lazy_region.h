#pragma once

// Opening one planned region of the event stream for reading, at the moment the reader reaches
// it: only the region's own files, only the part of each inside the read range, through the live
// set's tables of open files (a file already open is reused, a quarantined one refused, a newly
// opened one registered for later readers).
//
// A stable span is first weighed against its index set: with an index condition, a span whose
// index answers "no page" is skipped without being mapped, and a page map makes the read sparse.
// An index set that cannot be opened or used is no error: the span is read in full.
//
// The region reader (`StreamReader`) merges the span's events and the tick's events (read by the
// tick reader) by id in the read direction; on equal ids the ingest buffer's copy wins and the
// span's is dropped.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "oskel/bytes/persistent/chunked_payload.h"
#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_reader.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buffer.h"
#include "oskel/bytes/persistent/stable_span/stable_span_reader.h"
#include "oskel/bytes/store/stream/read/stream_read_error.h"
#include "oskel/bytes/store/stream/read/stream_read_plan.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/stream/read/lazy_ingest_buf.h"
#include "oskel/bytes/store/tick/tick_reader.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// One event a region reader yields. Its bytes borrow the reader's files and stay valid until the
// reader's next call.
struct StreamEvent {
  enum class From : std::uint8_t { IngestBuf, StableSpan };
  From from = From::IngestBuf;
  u128 id = 0;
  // From an ingest buffer: the stored record. From a stable span: the whole mapping, with the
  // event's payload as `single` or as its chunk list.
  std::span<const std::uint8_t> bytes;
  std::optional<ChunkRange> single;
  std::span<const ChunkRange> chunks;
  // The decoder of the file the event came from.
  const Compression* compression = nullptr;
  // The file it came from (for the corruption registry).
  const IngestBufModel* buf = nullptr;
  const StableSpanModel* span = nullptr;

  // The stored payload, ready for `decode_record_payload`.
  ChunkedPayload payload() const;
  // The stored payload when it is whole (an ingest buffer's record, a span's unchunked
  // event); none for a chunked one.
  std::optional<std::span<const std::uint8_t>> whole_payload() const {
    if (from == From::IngestBuf) return bytes;
    if (single) return bytes.subspan(single->start, single->size());
    return std::nullopt;
  }
};

// The read of a stable span's piece, or the mark that the span cannot hold a match.
struct LazyStableSpan {
  bool skipped = false;
  std::optional<StableSpanReader> reader;
};

Result<LazyStableSpan> open_lazy_stable_span(LiveSet& live, const StableSpanModel& span,
                                             StreamRegionRange region, StreamRegionRange read,
                                             const std::optional<IndexCondition>& condition,
                                             ReadDirection direction, ReadStatistics& stats);

// The reader of one region: tick only, span only, both merged by id, or a tick whose span was
// skipped.
class StreamReader {
 public:
  // Opens `region` within the plan's bounds.
  static Result<StreamReader> open(LiveSet& live, const ReadRegion& region,
                                   const ReadBoundsRange& bounds,
                                   const std::optional<IndexCondition>& condition,
                                   ReadDirection direction, ReadStatistics& stats);
  // Opens `region` within [read.start, read.end).
  static Result<StreamReader> open_in_range(LiveSet& live, const ReadRegion& region,
                                            StreamRegionRange read,
                                            const std::optional<IndexCondition>& condition,
                                            ReadDirection direction, ReadStatistics& stats);

  StreamReader(StreamReader&&) noexcept = default;
  StreamReader& operator=(StreamReader&&) = delete;

  // The region's next event (valid until the next call), null at its end, or an error naming
  // the file it arose in.
  Result<const StreamEvent*> read();

  const std::optional<StableSpanModel>& span() const { return span_model_; }

 private:
  StreamReader() = default;
  Result<void> refill_span();
  Result<const StreamEvent*> span_event(const StableSpanRecord& r);

  std::optional<TickRecordReader> tick_;
  std::optional<StableSpanReader> span_;
  std::optional<StableSpanModel> span_model_;
  std::optional<Compression> span_compression_;
  const StableSpanRecord* span_head_ = nullptr;
  std::optional<StreamEvent> tick_head_;
  StreamEvent event_;
  bool span_done_ = false;
  bool backward_ = false;
};

}  // namespace oskel::bytes
