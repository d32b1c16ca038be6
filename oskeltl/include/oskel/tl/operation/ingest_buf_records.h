#pragma once

// Record-by-record iteration over one ingest buffer, for the commands that read a `.tick` file
// without opening its store. Each step asks the buffer's read state for the next visible record
// and hands out the record's bytes in the mapped view, uncopied.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "oskel/bytes/persistent/ingest_buf/ingest_buf_reader.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::tl {

inline constexpr ErrorDomain kIngestBufRecordsDomain{"ingest buffer records", ErrorCategory::kIo};

// One record: its stored bytes (a view into the buffer's mapping) and its 16-byte key.
struct IngestBufRecordRef {
  std::span<const std::uint8_t> payload;
  u128 key = 0;
};

class IngestBufRecords {
 public:
  // The iteration a reader was opened with: its read state, range, cursor and bound.
  static IngestBufRecords from_reader(const bytes::IngestBufReader& reader, bool reverse);
  IngestBufRecords(std::shared_ptr<const bytes::IngestBufReadState> state, std::size_t range_start,
                   std::size_t range_end, bool reverse, std::optional<std::size_t> cursor,
                   std::uint64_t bound)
      : state_(std::move(state)),
        range_start_(range_start),
        range_end_(range_end),
        reverse_(reverse),
        cursor_(cursor),
        bound_(bound) {}

  // The next record, or none at the end (and at every step after it). A record whose offsets do
  // not lie within the mapped view (start > end, or end past the view) is never read: the step
  // fails with "ingest buffer record at {start}..{end} lies outside the mapped view of {len}
  // bytes" and the iteration ends.
  Result<std::optional<IngestBufRecordRef>> next();

  // Where the next step continues; none once the iteration has ended.
  std::optional<std::size_t> cursor() const { return cursor_; }

 private:
  std::shared_ptr<const bytes::IngestBufReadState> state_;
  std::size_t range_start_;
  std::size_t range_end_;
  bool reverse_;
  std::optional<std::size_t> cursor_;
  std::uint64_t bound_;
};

}  // namespace oskel::tl
