#pragma once

// Reading a stable span within a timestamp range, forwards or backwards, on the pages a hit
// selection allows.
//
// Opening maps the file, checks its identifier and, for a `Pages` selection, that the hit map has
// one bit per page; it then seeks the first event to return: a binary search over pages (every
// page boundary after the data start is a frame boundary) and a short scan, and for a backward
// read one step back through a back reference. Each `next` returns one event whose payload is a
// range of the mapping, or the mapping with a chunk list for a chunked event, valid until the
// next call. Through a sparse hit map (fewer than 30% of pages) the reader asks the operating
// system to read ahead the hit pages in front of it.
//
// Whatever the bytes say, nothing is read outside the mapping: a frame or back reference that
// would reach outside it is a frame error. Nor does damage end a scan as if the span ended
// there: an event whose timestamp lies outside the span's physical range, or breaks the ascending
// order against the event before it, is a frame error naming its offset, and so is a scan that
// would stop at its bound on an event whose successor in file order is older than it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "oskel/bytes/persistent/chunked_payload.h"
#include "oskel/bytes/persistent/hit_map.h"
#include "oskel/bytes/persistent/hit_selection.h"
#include "oskel/bytes/persistent/record_scan.h"
#include "oskel/bytes/persistent/stable_span/stable_span_error.h"
#include "oskel/bytes/persistent/stable_span/stable_span_frame.h"
#include "oskel/std/error.h"
#include "oskel/std/platform/mapped_region.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// The mapping of a span made by the first reader that maps it through a handle, for the later
// readers of the same handle (the live set shares one handle between every reader of a span).
struct StableSpanMappingSlot {
  std::mutex mu;
  platform::SharedMappedRegion mapping;
};

// What a caller knows of a span to open it by path: its path, the length it was built with and
// its physical range [start, end) of timestamps.
struct StableSpanHandle {
  std::filesystem::path path;
  std::uint64_t length = 0;
  u128 physical_start = 0;
  u128 physical_end = 0;
  // The span's physical event count from its model record, carried for readers through the live set.
  std::uint64_t physical_count = 0;
  std::shared_ptr<StableSpanMappingSlot> mapping_slot = std::make_shared<StableSpanMappingSlot>();
};

// An event found by a seek: where its first frame starts and its timestamp.
struct SpanEventAt {
  std::uint64_t offset = 0;
  u128 timestamp = 0;
  friend bool operator==(const SpanEventAt&, const SpanEventAt&) = default;
};

// The seek steps over the span's bytes (the whole mapping; `data_start` is where the frames
// begin). Each returns the event found, none, or the frame error met on the way.
namespace span_seek {

enum class FirstMode : std::uint8_t { FirstOfData, AtOrAbove, Above };
enum class LastMode : std::uint8_t { LastOfData, Below };

using Found = Result<std::optional<SpanEventAt>, StableSpanFrameError>;

// The timestamp of the event or first chunk frame at `offset` (another frame is InvalidIdent).
Result<u128, StableSpanFrameError> event_timestamp_at(std::span<const std::uint8_t> bytes,
                                                      std::uint64_t offset);
// The first event start at or after `from` (meta and trailing chunk frames are skipped).
Found first_event_from(std::span<const std::uint8_t> bytes, std::uint64_t from);
// The event after the frame at `offset`.
Found next_event_after(std::span<const std::uint8_t> bytes, std::uint64_t offset);
// The event that ends where `offset` begins, found through its back reference.
Found previous_event_before(std::span<const std::uint8_t> bytes, std::uint64_t data_start,
                            std::uint64_t offset);
// From `from`: the first event start, then event by event until the mode's condition holds.
Found scan_for_event(std::span<const std::uint8_t> bytes, std::uint64_t from, FirstMode mode,
                     u128 target);
Found seek_first_event(std::span<const std::uint8_t> bytes, std::uint64_t data_start,
                       FirstMode mode, u128 target);
Found seek_last_event(std::span<const std::uint8_t> bytes, std::uint64_t data_start, LastMode mode,
                      u128 target);

}  // namespace span_seek

// The part of a reader that a scan step works on.
struct StableSpanScanState {
  HitMapPrefetch read_ahead;  // plan (active flag, page reached), page ranges, two counters
  HitSelection selection = HitSelection::all_pages();
  std::filesystem::path path;
  u128 bound = 0;  // forward: the largest timestamp to return; backward: the smallest
  // The span's physical range [start, end): a frame whose timestamp lies outside it is damage.
  u128 physical_start = 0;
  u128 physical_end = ~u128(0);
  // The timestamp of the event returned last: the next one must not break the ascending order.
  std::optional<u128> last_timestamp;
  std::vector<ChunkRange> chunks;
  std::uint64_t data_start = kSpanIdentifierLen;
  bool backward = false;
};

// One event returned by a scan step. The payload borrows the mapping and the scan's chunk list.
struct StableSpanRecord {
  std::optional<std::uint64_t> next_position;
  const std::filesystem::path* path = nullptr;
  // A whole event frame: its payload range. A chunked event: `chunks` lists its ranges.
  std::span<const std::uint8_t> bytes;  // the mapping
  std::optional<ChunkRange> single;
  std::span<const ChunkRange> chunks;
  u128 timestamp = 0;
  std::uint64_t page = 0;

  // The payload as one stream over its ranges.
  ChunkedPayload payload() const;
  std::uint64_t payload_len() const;
};

class StableSpanReader {
 public:
  // The whole span in one direction.
  static Result<StableSpanReader, StableSpanOpenError> open(const StableSpanHandle& span,
                                                            HitSelection selection, bool backward);
  // The events of [range_start, range_end); an end below the start stops the program.
  static Result<StableSpanReader, StableSpanOpenError> open_range(const StableSpanHandle& span,
                                                                  u128 range_start, u128 range_end,
                                                                  HitSelection selection,
                                                                  bool backward);
  // Maps the span's file (`length` bytes) and checks its identifier.
  static Result<platform::SharedMappedRegion, StableSpanOpenError> map(
      const StableSpanHandle& span);
  // The handle's shared mapping, made by `map` on first use.
  static Result<platform::SharedMappedRegion, StableSpanOpenError> shared_mapping(
      const StableSpanHandle& span);
  // Over a mapping whose identifier the caller has checked.
  static Result<StableSpanReader, StableSpanReadError> open_mapped(
      platform::SharedMappedRegion mapping, const StableSpanHandle& span, u128 range_start,
      u128 range_end, HitSelection selection, bool backward);

  // The next event, none when the reader is exhausted, or the error that exhausted it.
  Result<std::optional<StableSpanRecord>, StableSpanReadError> next();
  // The same without copying the record out: a pointer to the reader's own record (valid until
  // the next call), null when the reader is exhausted.
  Result<const StableSpanRecord*, StableSpanReadError> next_in_place();

  // The scan steps `next` chooses between by direction: the record, none when the scan is
  // finished, or an error.
  static Result<std::optional<StableSpanRecord>, StableSpanReadError> next_hit_payload(
      StableSpanScanState& scan, const platform::MappedRegion& mapping, std::uint64_t position);
  static Result<std::optional<StableSpanRecord>, StableSpanReadError> next_hit_record(
      StableSpanScanState& scan, const platform::MappedRegion& mapping, std::uint64_t position);

  // The meta records (empty without meta frame).
  std::span<const std::uint8_t> meta() const;
  std::optional<std::uint64_t> position() const { return position_; }
  const StableSpanScanState& scan() const { return scan_; }
  bool backward() const { return scan_.backward; }
  const platform::MappedRegion& mapping() const { return *mapping_; }
  std::span<const std::uint8_t> bytes() const;

 private:
  StableSpanReader() = default;
  static Result<StableSpanReader, StableSpanReadError> open_common(
      platform::SharedMappedRegion mapping, const StableSpanHandle& span,
      std::optional<std::pair<u128, u128>> range, HitSelection selection, bool backward);

  std::optional<std::uint64_t> position_;
  StableSpanScanState scan_;
  StableSpanRecord current_;
  platform::SharedMappedRegion mapping_;
  bool has_meta_ = false;
  std::uint64_t meta_start_ = 0;
  std::uint64_t meta_end_ = 0;
};

// A reader as the record scan of coalescing and dictionary training consumes it: records in the
// reader's direction through its hit selection, with chunk ranges relative to the whole mapping
// (start the scan over `reader.bytes()` with base offset 0).
class StableSpanRecordScan final : public StableSpanRecordSource {
 public:
  explicit StableSpanRecordScan(StableSpanReader& reader) : reader_(reader) {}
  bool has_hit_map() const override;
  Result<std::optional<SpanRecordLocation>> next_hit_payload(
      std::vector<ChunkRange>& chunks) override;
  Result<std::optional<SpanRecordLocation>> next_hit_record(
      std::vector<ChunkRange>& chunks) override;

 private:
  Result<std::optional<SpanRecordLocation>> step(std::vector<ChunkRange>& chunks);
  StableSpanReader& reader_;
};

}  // namespace oskel::bytes
