/*
 * Reads events out of a mapped span file in either timestamp direction, optionally limited to a
 * timestamp range and to the pages a hit map marks. Opening checks the first frame, skips a meta
 * frame if there is one, and searches for the starting event. Each step then decodes one event at
 * the current position and stores in the record where the next step begins. The scan state carries
 * the bound, the last timestamp, the chunk list and the read-ahead plan from step to step, so one
 * state serves one scan in one direction.
 */
#include "oskel/bytes/persistent/stable_span/stable_span_reader.h"

#include <algorithm>
#include <string>

#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/read_ahead.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {
namespace span_seek {
namespace {

using FrameResult = Result<DecodedFrame, StableSpanFrameError>;

// The bounds test must come first, because subspan with an offset past the end is undefined. An
// offset equal to the size passes and hands the decoder an empty span.
FrameResult decode_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  if (offset > bytes.size()) return fail(StableSpanFrameError::input_too_short());
  return FrameHeader::decode(offset, bytes.subspan(offset));
}

// The modes differ on an equal timestamp: with target 50, AtOrAbove accepts 50 while Above waits
// for 51 or more.
bool holds(FirstMode mode, u128 t, u128 target) {
  switch (mode) {
    case FirstMode::FirstOfData: return true;
    case FirstMode::AtOrAbove: return t >= target;
    case FirstMode::Above: return t > target;
  }
  return true;
}

}  // namespace

Result<u128, StableSpanFrameError> event_timestamp_at(std::span<const std::uint8_t> bytes,
                                                      std::uint64_t offset) {
  if (offset >= bytes.size()) return fail(StableSpanFrameError::input_too_short());
  // The tag is tested before decoding, so a meta or trailing chunk frame, which would decode well,
  // is reported as an invalid ident.
  const std::uint8_t tag = bytes[offset];
  if (tag != kSpanEventTag && tag != kSpanFirstChunkTag)
    return fail(StableSpanFrameError::invalid_ident(tag));
  auto f = OSKEL_TRY(decode_at(bytes, offset));
  return f.header.timestamp;
}

// Walks frame by frame, passing over meta and trailing chunk frames. `from` must be the start of a
// frame, since the walk has no way to resynchronise. Reaching the end of the bytes gives an empty
// result, not an error.
Found first_event_from(std::span<const std::uint8_t> bytes, std::uint64_t from) {
  std::uint64_t at = from;
  while (at < bytes.size()) {
    auto f = OSKEL_TRY(decode_at(bytes, at));
    if (f.header.is_event_start()) return std::optional(SpanEventAt{at, f.header.timestamp});
    at = f.next;
  }
  return std::optional<SpanEventAt>();
}

Found next_event_after(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  // The frame at `offset` is decoded only to learn where it ends, so an event there is not
  // returned again.
  auto f = OSKEL_TRY(decode_at(bytes, offset));
  return first_event_from(bytes, f.next);
}

// Finds the event that ends at `offset` through the distance stored just before it. With
// data_start 12, offset 112 and a stored distance of 40, the event starts at 72. `offset` may also
// be the end of the bytes, which yields the last event.
Found previous_event_before(std::span<const std::uint8_t> bytes, std::uint64_t data_start,
                            std::uint64_t offset) {
  // Nothing precedes the first event, so this is the normal end of a backward walk and no back
  // reference is read.
  if (offset == data_start) return std::optional<SpanEventAt>();
  const auto back = back_ref_before(bytes, offset);
  if (offset <= kSpanBackRefLen || !back) return fail(StableSpanFrameError::corruption());
  // `b > offset` must be tested before the subtraction, which would otherwise wrap to a huge value
  // and pass the data_start test. A distance of zero would lead back to the same place.
  const std::uint32_t b = *back;
  // A back reference reaching before the data start is as wrong as one reaching before the file.
  if (b == 0 || b > offset || offset - b < data_start)
    return fail(StableSpanFrameError::invalid_back_reference(b));
  const std::uint64_t at = offset - b;
  // This also rejects a distance that lands on something other than an event tag.
  const u128 t = OSKEL_TRY(event_timestamp_at(bytes, at));
  return std::optional(SpanEventAt{at, t});
}

Found scan_for_event(std::span<const std::uint8_t> bytes, std::uint64_t from, FirstMode mode,
                     u128 target) {
  auto found = OSKEL_TRY(first_event_from(bytes, from));
  while (found) {
    if (holds(mode, found->timestamp, target)) return found;
    found = OSKEL_TRY(next_event_after(bytes, found->offset));
  }
  return std::optional<SpanEventAt>();
}

// Binary search over pages, then a linear scan from the best page. It relies on each probed page
// beginning with a frame and on timestamps ascending in file order. Say pages 0 to 7 begin with
// events 0, 10, ... 70 and the target is 45: the probes at pages 3, 5 and 4 leave lo at 4, and the
// scan from there finds the first match.
Found seek_first_event(std::span<const std::uint8_t> bytes, std::uint64_t data_start,
                       FirstMode mode, u128 target) {
  const std::uint64_t n = bytes.size();
  // The first data frame must itself be an event start; a trailing chunk here is an error and is
  // not skipped.
  if (mode == FirstMode::FirstOfData) {
    if (data_start >= n) return std::optional<SpanEventAt>();
    const u128 t = OSKEL_TRY(event_timestamp_at(bytes, data_start));
    return std::optional(SpanEventAt{data_start, t});
  }
  if (n == 0) return std::optional<SpanEventAt>();
  // hi is the last page and has not been probed. That is harmless, because the final scan runs on
  // past hi's page when nothing earlier matches.
  std::uint64_t hi = (n - 1) / kSpanPageSize;
  std::uint64_t mid = (n - 1) / (2 * kSpanPageSize);
  std::uint64_t lo = 0;
  // mid is zero for one or two pages, where the scan from the data start is enough.
  if (hi != 0 && mid != 0) {
    while (hi - lo > 1) {
      // The identifier and a meta frame lie before data_start, and a page start inside them is not
      // a place to look for events.
      const std::uint64_t from = std::max(mid * kSpanPageSize, data_start);
      auto found = OSKEL_TRY(first_event_from(bytes, from));
      // From an exact match the scan returns this very event for AtOrAbove and steps past it for
      // Above.
      if (found && found->timestamp == target)
        return scan_for_event(bytes, found->offset, mode, target);
      // lo moves only to a page from which the first event is below the target, so the final scan
      // cannot start too late. If no event starts from mid onward, the answer can only lie earlier
      // and hi moves down.
      if (found && found->timestamp < target) {
        lo = mid;
      } else {
        hi = mid;
      }
      mid = lo + (hi - lo) / 2;
    }
  }
  return scan_for_event(bytes, std::max(lo * kSpanPageSize, data_start), mode, target);
}

// Below takes the event before the first one at or above the target. With events 10, 20 and 30,
// target 25 finds 30 and steps back to 20, while target 5 finds 10 at the data start and gives
// nothing.
Found seek_last_event(std::span<const std::uint8_t> bytes, std::uint64_t data_start, LastMode mode,
                      u128 target) {
  if (mode == LastMode::Below) {
    auto at = OSKEL_TRY(seek_first_event(bytes, data_start, FirstMode::AtOrAbove, target));
    if (at) return previous_event_before(bytes, data_start, at->offset);
  }
  // Either the last event was asked for or no event reaches the target, so the last event is the
  // answer. This needs the bytes to end with that event's back reference.
  return previous_event_before(bytes, data_start, bytes.size());
}

}  // namespace span_seek

namespace {

using ReadResult = Result<std::optional<StableSpanRecord>, StableSpanReadError>;

std::span<const std::uint8_t> view_bytes(const platform::MappedRegion& m) {
  return {reinterpret_cast<const std::uint8_t*>(m.data()), static_cast<std::size_t>(m.size())};
}

// The error of a frame that `FrameHeader::try_decode` refused (off the scan's fast path).
[[gnu::noinline]] StableSpanReadError frame_error_at(const StableSpanScanState& scan,
                                                     std::span<const std::uint8_t> bytes,
                                                     std::uint64_t at) {
  if (at > bytes.size())
    return StableSpanReadError::invalid_frame(scan.path, StableSpanFrameError::input_too_short(),
                                              at);
  // Decodes a second time just to obtain the error value. Should this attempt succeed although the
  // scan refused the frame, the result is reported as corruption.
  auto e = FrameHeader::decode(at, bytes.subspan(at));
  return StableSpanReadError::invalid_frame(
      scan.path, e ? StableSpanFrameError::corruption() : std::move(e).error(), at);
}

// The reason for a refusal is dropped here; callers get the full error from frame_error_at.
inline bool decode_frame(std::span<const std::uint8_t> bytes, std::uint64_t at, DecodedFrame& f) {
  StableSpanFrameError::Kind why{};
  return at <= bytes.size() && FrameHeader::try_decode(at, bytes.subspan(at), f, why);
}

// Renews an active read-ahead plan from hit page `page`.
void renew_read_ahead(StableSpanScanState& scan, const platform::MappedRegion& mapping,
                      std::uint64_t page) {
  HitMapPrefetch& p = scan.read_ahead;
  // Only a plan started by open_common is renewed, and once a plan reports itself inactive,
  // read-ahead stays off for the rest of the scan.
  if (!p.has_frontier) return;
  auto [active, reached] = p.plan(scan.backward, mapping, *scan.selection.map(), page);
  p.has_frontier = active;
  p.frontier = reached;
  // The counters cover the records and bytes read since the latest plan.
  p.records_seen = 0;
  p.bytes_seen = 0;
}

// The first event start on hit page `h`: it must start on that page.
Result<std::uint64_t, StableSpanReadError> first_event_on_page(const StableSpanScanState& scan,
                                                               std::span<const std::uint8_t> bytes,
                                                               std::uint64_t h) {
  const std::uint64_t from = std::max(h * kSpanPageSize, scan.data_start);
  auto found = span_seek::first_event_from(bytes, from);
  if (!found) return fail(StableSpanReadError::seek(scan.path, std::move(found).error(), from));
  // The walk may run on into a later page when no event starts on `h`, so the page of the result
  // is compared. A marked page without an event start counts as corruption.
  if (!*found || (*found)->offset / kSpanPageSize != h)
    return fail(StableSpanReadError::seek(scan.path, StableSpanFrameError::corruption(), from));
  return (*found)->offset;
}

// What a step found: an event in the caller's record, or the end of the scan.
enum class Step : std::uint8_t { Record, Finished };
using StepResult = Result<Step, StableSpanReadError>;

// A scan stops at the event at `x` (timestamp `t`) because it lies beyond the scan's bound.
// Timestamps ascend in file order, so the next event start (forward) or the one before (backward)
// must lie on the same side; one on the near side shows that one of the two is damaged.
Result<void, StableSpanReadError> check_order_beyond_bound(const StableSpanScanState& scan,
                                                           std::span<const std::uint8_t> bytes,
                                                           std::uint64_t x, u128 t, bool forward,
                                                           bool has_back, std::uint64_t back) {
  if (forward) {
    auto next = span_seek::next_event_after(bytes, x);
    if (!next) return fail(StableSpanReadError::seek(scan.path, std::move(next).error(), x));
    // Equal timestamps pass. If a forward scan with bound 49 stops at 90 and the next event is 45,
    // one of them is damaged, and stopping quietly could hide events that belong in the range.
    if (*next && (*next)->timestamp < t)
      return fail(StableSpanReadError::invalid_frame(
          scan.path, StableSpanFrameError::timestamp_order_corruption((*next)->timestamp, t),
          (*next)->offset));
    return {};
  }
  // Without an earlier event there is nothing to compare with.
  if (!has_back) return {};
  auto before = span_seek::event_timestamp_at(bytes, back);
  if (!before) return fail(StableSpanReadError::invalid_frame(scan.path, std::move(before).error(), back));
  // The mirrored case: a backward scan with bound 50 stops at 10, but the event before it in the
  // file says 70.
  if (*before > t)
    return fail(StableSpanReadError::invalid_frame(
        scan.path, StableSpanFrameError::timestamp_order_corruption(t, *before), x));
  return {};
}

// Decodes the event starting at `x` into `rec`. A forward scan continues after the event; a
// backward one at `back` (when `has_back`).
StepResult read_event(StableSpanScanState& scan, std::span<const std::uint8_t> bytes,
                      std::uint64_t x, bool forward, bool has_back, std::uint64_t back,
                      StableSpanRecord& rec) {
  DecodedFrame f;
  if (!decode_frame(bytes, x, f)) [[unlikely]]
    return fail(frame_error_at(scan, bytes, x));
  // Scans walk the frames in file order (backwards a page at a time): ask for the lines ahead
  // so that reaching the next frame's header does not wait on memory.
  // Every line of this frame's stretch, kReadAheadBytes further on, is requested once.
  constexpr std::uint64_t kReadAheadBytes = 2048;
  // A frame at 1000 to 1300 asks for 3048 to 3348, and the frame after it continues from 3348.
  prefetch_lines(bytes, x + kReadAheadBytes, f.next + kReadAheadBytes);
  scan.read_ahead.records_seen += 1;
  scan.read_ahead.bytes_seen += f.next - x;
  if (!f.header.is_event_start()) [[unlikely]]
    return fail(StableSpanReadError::unexpected_trailing_chunk_frame(scan.path, x));
  const u128 t = f.header.timestamp;
  // The span's range is half-open: physical_start belongs to it, physical_end does not.
  if (t < scan.physical_start || t >= scan.physical_end) [[unlikely]]
    return fail(StableSpanReadError::invalid_frame(
        scan.path,
        StableSpanFrameError::timestamp_range_corruption(t, scan.physical_start,
                                                         scan.physical_end),
        x));
  // Neighbouring events may share a timestamp; only a step against the scan direction is an error.
  // This check comes before the bound check, so a disordered event cannot pass for the end of the
  // scan.
  if (scan.last_timestamp && (forward ? t < *scan.last_timestamp : t > *scan.last_timestamp))
      [[unlikely]]
    return fail(StableSpanReadError::invalid_frame(
        scan.path, StableSpanFrameError::timestamp_order_corruption(t, *scan.last_timestamp), x));
  // The bound is inclusive, so an event exactly on it is still returned.
  if (forward ? t > scan.bound : t < scan.bound) {
    // The bound is where the scan stops, but a damaged timestamp may only look past it: the
    // event beside it in file order must then not be on the near side of it.
    OSKEL_TRY(check_order_beyond_bound(scan, bytes, x, t, forward, has_back, back));
    return Step::Finished;
  }
  // Set only after all timestamp checks have passed, so the next step compares against an accepted
  // event.
  scan.last_timestamp = t;

  // The record points at the scan's own path, so the scan state must stay in place while the
  // record is used.
  rec.path = &scan.path;
  rec.bytes = bytes;
  rec.timestamp = t;
  rec.page = x / kSpanPageSize;
  rec.chunks = {};
  bool has_after = false;
  std::uint64_t after = 0;
  if (!f.header.chunked) [[likely]] {
    rec.single = ChunkRange{static_cast<std::size_t>(f.payload_start),
                            static_cast<std::size_t>(f.payload_end)};
    // For a whole event, the next frame's offset is passed on without looking at what kind of
    // frame it is. If that turns out to be a trailing chunk, the next step reports it.
    has_after = f.more;
    after = f.next;
  } else {
    rec.single.reset();
    // One list serves every chunked event of the scan, so the ranges of the previous event end
    // here.
    scan.chunks.clear();
    scan.chunks.push_back(ChunkRange{static_cast<std::size_t>(f.payload_start),
                                     static_cast<std::size_t>(f.payload_end)});
    bool more = f.more;
    std::uint64_t at = f.next;
    // Gathers trailing chunks in file order, in backward scans too, until another event starts or
    // the data ends. Only meeting an event start sets has_after; running out of frames leaves it
    // false, which ends a forward scan.
    while (more) {
      DecodedFrame g;
      if (!decode_frame(bytes, at, g)) return fail(frame_error_at(scan, bytes, at));
      // Meta is accepted only ahead of the data, so one between chunks is an error.
      if (g.header.kind == FrameHeader::Kind::Meta)
        return fail(StableSpanReadError::unexpected_meta_frame(scan.path, at));
      if (g.header.is_event_start()) {
        has_after = true;
        after = at;
        break;
      }
      scan.chunks.push_back(ChunkRange{static_cast<std::size_t>(g.payload_start),
                                       static_cast<std::size_t>(g.payload_end)});
      scan.read_ahead.bytes_seen += g.next - at;
      at = g.next;
      more = g.more;
    }
    rec.chunks = scan.chunks;
  }
  // A backward scan replaces what follows in the file with the event its caller found through the
  // back reference.
  if (!forward) {
    has_after = has_back;
    after = back;
  }
  if (has_after) {
    rec.next_position = after;
  } else {
    // An empty position makes the following next_in_place call report the end.
    rec.next_position.reset();
  }
  return Step::Record;
}

// Where a scan through its hit selection reads next from `x`: `x` itself when its page may hold a
// hit, else the first event of the next hit page in the scan's direction, or nothing when no hit
// page is left.
struct HitPosition {
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> moved_to_page;  // the hit page moved to, when the scan moved
};

Result<std::optional<HitPosition>, StableSpanReadError> hit_position(
    StableSpanScanState& scan, const platform::MappedRegion& mapping,
    std::span<const std::uint8_t> bytes, std::uint64_t x, bool backward) {
  switch (scan.selection.kind()) {
    case HitSelection::Kind::AllPages: return HitPosition{x, std::nullopt};
    // A selection without hits must be handled before a scan is started.
    case HitSelection::Kind::NoHits: panic("scanning a span that has no hits");
    case HitSelection::Kind::Pages: break;
  }
  const BitVector& hits = *scan.selection.map();
  const std::uint64_t page = x / kSpanPageSize;
  // Selection works by whole pages: every event starting on a marked page may be returned, whether
  // or not it is a hit itself.
  if (hits.get(page)) return HitPosition{x, std::nullopt};
  // With x on page 5 and pages 2 and 9 marked, a forward scan moves to 9 and a backward one to 2.
  auto h = backward ? hits.prev_set_before(page) : hits.next_set_after(page);
  if (!h) return std::optional<HitPosition>();
  // Read-ahead is planned anew only when the scan jumps to another page, not for each event.
  renew_read_ahead(scan, mapping, *h);
  const std::uint64_t first = OSKEL_TRY(first_event_on_page(scan, bytes, *h));
  return HitPosition{first, *h};
}

StepResult forward_step(StableSpanScanState& scan, const platform::MappedRegion& mapping,
                        std::uint64_t position, StableSpanRecord& rec) {
  const auto bytes = view_bytes(mapping);
  // A full read stays where it is: no hit map to consult.
  if (scan.selection.kind() == HitSelection::Kind::AllPages) [[likely]]
    return read_event(scan, bytes, position, true, false, 0, rec);
  const auto at = OSKEL_TRY(hit_position(scan, mapping, bytes, position, false));
  if (!at) return Step::Finished;
  return read_event(scan, bytes, at->offset, true, false, 0, rec);
}

StepResult backward_step(StableSpanScanState& scan, const platform::MappedRegion& mapping,
                         std::uint64_t position, StableSpanRecord& rec) {
  const auto bytes = view_bytes(mapping);
  const auto at = OSKEL_TRY(hit_position(scan, mapping, bytes, position, true));
  if (!at) return Step::Finished;
  std::uint64_t x = at->offset;
  // hit_position gives the first event of the new page, but a backward scan has to enter it at the
  // last one. Events are only known by walking forward, so the loop advances until the next event
  // starts on another page or there is none.
  if (at->moved_to_page) {
    // The last event starting on that page.
    for (;;) {
      auto n = span_seek::next_event_after(bytes, x);
      if (!n) return fail(StableSpanReadError::seek(scan.path, std::move(n).error(), x));
      if (!*n || (*n)->offset / kSpanPageSize != *at->moved_to_page) break;
      x = (*n)->offset;
    }
  }
  bool has_back = false;
  std::uint64_t back = 0;
  // The event at data_start has no predecessor, so has_back stays false and the scan ends after
  // it.
  if (x > scan.data_start) {
    const auto ref = back_ref_before(bytes, x);
    if (!ref)
      return fail(
          StableSpanReadError::invalid_frame(scan.path, StableSpanFrameError::corruption(), x));
    const std::uint32_t b = *ref;
    // Same order of tests as in previous_event_before, to keep `x - b` from wrapping. With x 500
    // and b 120 the scan continues at 380. The error names the position of the reference itself,
    // not of the event.
    if (b == 0 || b > x || x - b < scan.data_start)
      return fail(StableSpanReadError::invalid_frame(
          scan.path, StableSpanFrameError::invalid_back_reference(b), x - kSpanBackRefLen));
    has_back = true;
    back = x - b;
  }
  return read_event(scan, bytes, x, false, has_back, back, rec);
}

ReadResult as_optional(StepResult r, StableSpanRecord& rec) {
  if (!r) return fail(std::move(r).error());
  // The record is looked at only for Step::Record; after an end or an error it may be empty or
  // partly filled.
  if (*r == Step::Finished) return std::optional<StableSpanRecord>();
  return std::optional<StableSpanRecord>(rec);
}

}  // namespace

ChunkedPayload StableSpanRecord::payload() const {
  // A whole event frame needs no chunk list, so reading it allocates nothing.
  if (single) return ChunkedPayload::whole(bytes.subspan(single->start, single->size()));
  // The payload gets a list of its own, apart from the one the scan clears for its next chunked
  // event.
  return ChunkedPayload::from_chunks(bytes, std::vector<ChunkRange>(chunks.begin(), chunks.end()));
}

// Adds up the range lengths, so the size is known without building a payload.
std::uint64_t StableSpanRecord::payload_len() const {
  if (single) return single->size();
  std::uint64_t n = 0;
  for (const ChunkRange& c : chunks) n += c.size();
  return n;
}

// Takes one forward step from a position the caller keeps, usually the next_position of the record
// before. The scan state must be the one that goes with this mapping.
ReadResult StableSpanReader::next_hit_payload(StableSpanScanState& scan,
                                              const platform::MappedRegion& mapping,
                                              std::uint64_t position) {
  StableSpanRecord rec;
  return as_optional(forward_step(scan, mapping, position, rec), rec);
}

// Steps backward whatever scan.backward says. Read-ahead does follow that flag, so the state
// should be that of a backward scan.
ReadResult StableSpanReader::next_hit_record(StableSpanScanState& scan,
                                             const platform::MappedRegion& mapping,
                                             std::uint64_t position) {
  StableSpanRecord rec;
  return as_optional(backward_step(scan, mapping, position, rec), rec);
}

Result<const StableSpanRecord*, StableSpanReadError> StableSpanReader::next_in_place() {
  if (!position_) return nullptr;
  const std::uint64_t x = *position_;
  // Cleared before the step, so after an error or the end the reader is finished and further calls
  // return null.
  position_.reset();
  auto r = scan_.backward ? backward_step(scan_, *mapping_, x, current_)
                          : forward_step(scan_, *mapping_, x, current_);
  if (!r) return fail(std::move(r).error());
  if (*r == Step::Finished) return nullptr;
  position_ = current_.next_position;
  // The caller gets a pointer to the reader's single record, which the next call overwrites.
  return &current_;
}

Result<std::optional<StableSpanRecord>, StableSpanReadError> StableSpanReader::next() {
  auto r = OSKEL_TRY(next_in_place());
  if (!r) return std::optional<StableSpanRecord>();
  // A copy survives later calls, but its path still points into this reader's scan state.
  return std::optional<StableSpanRecord>(*r);
}

std::span<const std::uint8_t> StableSpanReader::bytes() const { return view_bytes(*mapping_); }

// No meta frame and a meta frame with an empty payload give the same empty span.
std::span<const std::uint8_t> StableSpanReader::meta() const {
  if (!has_meta_) return {};
  return bytes().subspan(meta_start_, meta_end_ - meta_start_);
}

// Shared by all ways of opening. It validates, locates the data, finds the first position and sets
// the bound; no event is returned yet. The range is half-open, and an inverted one is a caller's
// mistake that panics, while damaged content comes back as an error.
Result<StableSpanReader, StableSpanReadError> StableSpanReader::open_common(
    platform::SharedMappedRegion mapping, const StableSpanHandle& span,
    std::optional<std::pair<u128, u128>> range, HitSelection selection, bool backward) {
  if (range && range->second < range->first)
    panic("range bounds " + format_u128(range->first) + ".." + format_u128(range->second) +
          " are invalid");
  StoreMetrics& metrics = StoreMetrics::get();
  // Counted before the checks, so a failed open can appear here but not in stable_span_read.
  if (!selection.covers_all_pages()) metrics.stable_span_read_sparse.add();

  const auto bytes = view_bytes(*mapping);
  const std::uint64_t n = bytes.size();
  if (selection.is_pages()) {
    // Rounds up, so two full pages and one byte make three. The map must have one bit per page, or
    // page numbers taken from offsets would not match its bits.
    const std::uint64_t pages = (n + kSpanPageSize - 1) / kSpanPageSize;
    if (pages != selection.map()->len())
      return fail(
          StableSpanReadError::page_count_mismatch(span.path, pages, selection.map()->len()));
  }

  StableSpanReader r;
  r.scan_.path = span.path;
  r.scan_.backward = backward;
  r.scan_.data_start = kSpanIdentifierLen;
  r.scan_.physical_start = span.physical_start;
  r.scan_.physical_end = span.physical_end;
  // An identifier with nothing after it is a span without meta frame and without events.
  if (n > kSpanIdentifierLen) {
    // The first frame is decoded even when it is an event, so damage there fails the open and not
    // the first read.
    auto f = FrameHeader::decode(kSpanIdentifierLen, bytes.subspan(kSpanIdentifierLen));
    if (!f) {
      return fail(
          StableSpanReadError::invalid_frame(span.path, std::move(f).error(), kSpanIdentifierLen));
    }
    if (f->header.kind == FrameHeader::Kind::Meta) {
      r.has_meta_ = true;
      r.meta_start_ = f->payload_start;
      r.meta_end_ = f->payload_end;
      r.scan_.data_start = f->next;
    }
  }
  const std::uint64_t d = r.scan_.data_start;

  std::optional<SpanEventAt> at;
  if (d < n) {
    using span_seek::FirstMode;
    using span_seek::LastMode;
    span_seek::Found found = std::optional<SpanEventAt>();
    if (!backward) {
      // A range that begins at or before the span's own start needs no search. The backward branch
      // does the same for a range that reaches the span's end.
      if (!range || range->first <= span.physical_start) {
        found = span_seek::seek_first_event(bytes, d, FirstMode::FirstOfData, 0);
      } else {
        found = span_seek::seek_first_event(bytes, d, FirstMode::AtOrAbove, range->first);
      }
    } else {
      if (!range || range->second >= span.physical_end) {
        found = span_seek::seek_last_event(bytes, d, LastMode::LastOfData, 0);
      } else {
        found = span_seek::seek_last_event(bytes, d, LastMode::Below, range->second);
      }
    }
    if (!found) return fail(StableSpanReadError::seek(span.path, std::move(found).error(), d));
    at = *found;
    // Checks the found event against the span's limits before the range test below, which would
    // otherwise turn a damaged timestamp into an empty scan.
    if (at && (at->timestamp < span.physical_start || at->timestamp >= span.physical_end))
      return fail(
          StableSpanReadError::seek(span.path,
                                    StableSpanFrameError::timestamp_range_corruption(
                                        at->timestamp, span.physical_start, span.physical_end),
                                    at->offset));
    // The search looks at one end of the range only. For 40..50 with events 30 and 60, a forward
    // search finds 60 and a backward one 30; both are outside, so the scan is empty.
    if (at && range && (at->timestamp < range->first || at->timestamp >= range->second)) at.reset();
  }
  if (at) r.position_ = at->offset;

  // Read-ahead starts only for a sparse map with an event to begin at. Otherwise has_frontier is
  // not set here and later renewals do nothing.
  if (at && selection.is_pages() && hit_map_sparse(*selection.map())) {
    HitMapPrefetch& p = r.scan_.read_ahead;
    auto [active, reached] =
        p.plan(backward, *mapping, *selection.map(), at->offset / kSpanPageSize);
    p.has_frontier = active;
    p.frontier = reached;
  }

  if (!range) {
    r.scan_.bound = backward ? u128(0) : ~u128(0);
  } else if (!backward) {
    // The range end is exclusive and the bound inclusive, so 10..50 stops after 49 going forward
    // and after 10 going backward. An end of zero would wrap when reduced; that range is empty and
    // has no position anyway.
    r.scan_.bound = range->second == 0 ? u128(0) : range->second - 1;
  } else {
    r.scan_.bound = range->first;
  }
  // Both moves come last because the code above still reads the selection and the view into the
  // mapping.
  r.scan_.selection = std::move(selection);
  r.mapping_ = std::move(mapping);
  metrics.stable_span_read.add();
  return r;
}

namespace {

Result<platform::SharedMappedRegion, StableSpanOpenError> map_stable_span(
    const StableSpanHandle& span) {
  // Maps span.length bytes from the front of the file, so that length decides where the readers
  // see the data end.
  auto view = platform::MappedRegion::map_file_prefix(span.path, span.length);
  if (!view) return fail(StableSpanOpenError::file_mapping(span.path, std::move(view).error()));
  static constexpr FileIdentifierKind kOlder[] = {FileIdentifierKind::StableSpan};
  // Files with the older identifier kind are accepted as well; open_common then treats a meta
  // frame as optional.
  auto kind = FileIdentifier::check_prefix(view_bytes(*view),
                                           FileIdentifierKind::StableSpanWithMeta, kOlder);
  if (!kind)
    return fail(StableSpanOpenError::invalid_file_header(span.path, std::move(kind).error()));
  return std::move(*view).into_shared();
}

}  // namespace

Result<platform::SharedMappedRegion, StableSpanOpenError> StableSpanReader::map(
    const StableSpanHandle& span) {
  return map_stable_span(span);
}

Result<platform::SharedMappedRegion, StableSpanOpenError> StableSpanReader::shared_mapping(
    const StableSpanHandle& span) {
  if (!span.mapping_slot) return map_stable_span(span);
  // The lock is held while mapping, so callers arriving together share one mapping and do not each
  // create their own. A failure leaves the slot empty, and the next call tries again.
  std::lock_guard lock(span.mapping_slot->mu);
  if (!span.mapping_slot->mapping) {
    auto m = OSKEL_TRY(map_stable_span(span));
    span.mapping_slot->mapping = std::move(m);
  }
  return span.mapping_slot->mapping;
}

// Reads the whole span through a fresh mapping; the handle's mapping slot is not consulted.
Result<StableSpanReader, StableSpanOpenError> StableSpanReader::open(const StableSpanHandle& span,
                                                                     HitSelection selection,
                                                                     bool backward) {
  auto mapping = OSKEL_TRY(map_stable_span(span));
  auto r = open_common(std::move(mapping), span, std::nullopt, std::move(selection), backward);
  if (!r) return fail(StableSpanOpenError::read(span.path, std::move(r).error()));
  return std::move(*r);
}

Result<StableSpanReader, StableSpanOpenError> StableSpanReader::open_range(
    const StableSpanHandle& span, u128 range_start, u128 range_end, HitSelection selection,
    bool backward) {
  // Tested here as well as in open_common, so that an inverted range panics before the file is
  // mapped.
  if (range_end < range_start)
    panic("range bounds " + format_u128(range_start) + ".." + format_u128(range_end) +
          " are invalid");
  auto mapping = OSKEL_TRY(map_stable_span(span));
  auto r = open_common(std::move(mapping), span, std::pair(range_start, range_end),
                       std::move(selection), backward);
  if (!r) return fail(StableSpanOpenError::read(span.path, std::move(r).error()));
  return std::move(*r);
}

// The mapping must belong to `span`. Its file identifier is not checked here, since that happens
// when map or shared_mapping creates it.
Result<StableSpanReader, StableSpanReadError> StableSpanReader::open_mapped(
    platform::SharedMappedRegion mapping, const StableSpanHandle& span, u128 range_start,
    u128 range_end, HitSelection selection, bool backward) {
  return open_common(std::move(mapping), span, std::pair(range_start, range_end),
                     std::move(selection), backward);
}

bool StableSpanRecordScan::has_hit_map() const { return reader_.scan().selection.is_pages(); }

// Moves the reader one event on and describes where its payload lies, in the direction fixed when
// the reader was opened.
Result<std::optional<SpanRecordLocation>> StableSpanRecordScan::step(
    std::vector<ChunkRange>& chunks) {
  auto r = reader_.next();
  if (!r) return fail(r.error().to_error());
  if (!*r) return std::optional<SpanRecordLocation>();
  const StableSpanRecord& rec = **r;
  SpanRecordLocation loc;
  loc.key = rec.timestamp;
  // Exactly one form is filled in. For a whole event `chunks` keeps whatever it held before, so
  // callers must look at the piece first.
  if (rec.single) {
    loc.piece = SpanRecordLocation::Piece{rec.single->start, rec.single->size()};
  } else {
    chunks.assign(rec.chunks.begin(), rec.chunks.end());
  }
  return std::optional(loc);
}

Result<std::optional<SpanRecordLocation>> StableSpanRecordScan::next_hit_payload(
    std::vector<ChunkRange>& chunks) {
  return step(chunks);
}

// Does the same as next_hit_payload; the direction comes from the reader and not from the choice
// of method.
Result<std::optional<SpanRecordLocation>> StableSpanRecordScan::next_hit_record(
    std::vector<ChunkRange>& chunks) {
  return step(chunks);
}

}  // namespace oskel::bytes
