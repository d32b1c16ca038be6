#pragma once

// Reading ingest buffers up to a read head.
//
// Readers of one buffer share a read state: the buffer's committed records sorted by timestamp
// (stable, so equal timestamps stay in file order) over a read-only mapping of the file's
// prefix. The state is built from the entries that commits hand over and, where none were
// handed over (the header and meta section, a reopened file, direct blocks), by scanning. It is
// replaced copy-on-write: a state handed to a reader is never written again, since readers use it
// without a lock; a later reader with more to add extends a copy, which replaces the cached one.
//
// A reader sees each timestamp once, as the last record written with that timestamp that its
// head covers, and never a record committed after its head.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "oskel/bytes/persistent/ingest_buf/ingest_buf_errors.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_writer.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buffer.h"
#include "oskel/std/platform/mapped_region.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

class IngestBufReadState {
 public:
  enum class StepKind : std::uint8_t { None, Found, FoundLast };
  struct Step {
    StepKind kind = StepKind::None;
    IngestBlockEntry entry{};
    std::size_t position = 0;  // relative to the range start
    std::size_t next = 0;      // the next cursor (Found only)
  };

  // A state scanned from offset 8 up to `limit` over `view` (at least `limit` bytes long), with
  // room for `room` entries.
  static std::shared_ptr<IngestBufReadState> by_scanning(platform::SharedMappedRegion view,
                                                         std::uint64_t limit,
                                                         std::size_t room = 0);
  // A state built from a pending index; bytes before the index start are scanned first.
  static std::shared_ptr<IngestBufReadState> from_index(platform::SharedMappedRegion view,
                                                        IngestBufIndex index,
                                                        std::size_t room = 0);

  // Extends the state by scanning from its populated offset up to `limit`. Defects inside the
  // range are counted and end the scan; the state still counts as populated up to `limit`.
  void populate_by_scanning(std::uint64_t limit, platform::SharedMappedRegion view);
  // Extends the state by an index (scanning up to its start first when needed).
  void populate_from_index(IngestBufIndex index, platform::SharedMappedRegion view);
  // Room for `n` entries in all, so that populating up to that many does not grow the state.
  void reserve_entries(std::size_t n) { entries_.reserve(n); }

  // One step of a reader over entries[range_start .. range_end).
  Step read_range(std::size_t range_start, std::size_t range_end, bool reverse,
                  std::optional<std::size_t> cursor, std::uint64_t head) const;
  // The payload and timestamp of the entry at `position` of the range.
  std::pair<std::span<const std::uint8_t>, u128> record_at(std::size_t range_start,
                                                           std::size_t range_end,
                                                           std::size_t position) const;
  // The meta records (empty when the buffer has no meta section).
  std::span<const std::uint8_t> current() const;

  const std::vector<IngestBlockEntry>& entries() const { return entries_; }
  std::uint64_t populated() const { return populated_; }
  bool poisoned() const { return poisoned_; }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> meta() const { return meta_; }
  const platform::SharedMappedRegion& view() const { return view_; }

 private:
  void check_usable() const;
  std::span<const std::uint8_t> bytes() const;

  std::optional<std::pair<std::uint64_t, std::uint64_t>> meta_;
  std::vector<IngestBlockEntry> entries_;
  bool poisoned_ = false;
  platform::SharedMappedRegion view_;
  std::uint64_t populated_ = 8;
};

// Sorts entries by timestamp, keeping file order among equal ones.
void sort_ingest_entries(std::vector<IngestBlockEntry>& entries);

class IngestBufReader {
 public:
  struct Range {
    u128 start;
    u128 end;
  };
  struct Record {
    u128 timestamp;
    std::span<const std::uint8_t> payload;
  };

  // A reader up to `head` (everything committed at opening when null), optionally limited to
  // timestamps in [range.start, range.end).
  static Result<IngestBufReader, IngestBufReadError> open(std::shared_ptr<IngestBufShared> buffer,
                                                          const IngestBufCommit* head, bool reverse,
                                                          std::optional<Range> range = {});

  IngestBufReader(IngestBufReader&&) noexcept = default;
  IngestBufReader& operator=(IngestBufReader&&) = delete;
  ~IngestBufReader();  // gives back the active read

  // The next record in the reader's direction, or none at the end.
  std::optional<Record> next();

  const IngestBufReadState& state() const { return *state_; }
  const std::shared_ptr<const IngestBufReadState>& state_handle() const { return state_; }
  std::uint64_t head() const { return head_; }
  std::size_t range_start() const { return range_start_; }
  std::size_t range_end() const { return range_end_; }
  std::optional<std::size_t> cursor() const { return cursor_; }

 private:
  IngestBufReader() = default;

  std::optional<std::size_t> cursor_;
  std::shared_ptr<IngestBufShared> buffer_;
  std::shared_ptr<const IngestBufReadState> state_;
  std::size_t range_start_ = 0;
  std::size_t range_end_ = 0;
  std::uint64_t head_ = 0;
  bool reverse_ = false;
};

}  // namespace oskel::bytes
