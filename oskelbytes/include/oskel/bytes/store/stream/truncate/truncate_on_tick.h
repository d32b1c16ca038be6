#pragma once

// Cutting a span of the store on a tick boundary: a truncation removes whole files and narrows
// the logical range of a span it cuts at one end, never rewriting a byte. Shared by the event
// stream's stable spans and the metric series' column spans.

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "oskel/bytes/store/stream/stream_region.h"
#include "oskel/bytes/store/kernel/model/records.h"
#include "oskel/bytes/store/metadata/tick_interval.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// What a truncation does to one span: remove it whole, or narrow it to [start, end).
struct SpanCut {
  enum class Kind : std::uint8_t { RemoveWhole = 0, NewRange = 1 };
  Kind kind = Kind::RemoveWhole;
  u128 start = 0;
  u128 end = 0;

  static SpanCut remove_whole() { return {}; }
  static SpanCut new_range(u128 start, u128 end) { return {Kind::NewRange, start, end}; }
  friend bool operator==(const SpanCut&, const SpanCut&) = default;
};

// The cut of a span with logical range [s, e) by the truncate range (half-open, as checked by
// `ReadBoundsRange::checked`): remove whole when the range covers the span, else what remains at
// the uncut end. Callers pass only spans the range overlaps; a cut in the middle of a span and a
// remainder off the grid of `tick_interval` are broken invariants and stop the program. A
// `tick_interval` of 0 has no grid and checks none.
SpanCut truncate_stable_span_on_tick(const StableSpanLogicalRange& logical, u128 tick_interval,
                                     const StreamRegionRange& truncate);
SpanCut truncate_stable_span_on_tick(const ColumnSpanLogicalRange& logical, u128 tick_interval,
                                     const StreamRegionRange& truncate);

// The files a truncation drops or narrows, for a feature whose spans are `Span` with logical
// ranges `Logical`.
template <class Span, class Logical>
struct TruncationWork {
  std::vector<IngestBufModel> bufs_to_remove;
  std::vector<Span> spans_to_remove;
  std::vector<std::pair<Span, Logical>> spans_to_shrink;
};

// The work of truncating [range.start, range.end) from a feature's model: every buffer whose tick
// starts in the range, every span the range covers whole, and every span it cuts at one end.
template <class Work, class Model>
Work plan_truncation(const Model& model, u128 tick_interval, const StreamRegionRange& range) {
  using Logical = typename decltype(Work::spans_to_shrink)::value_type::second_type;
  Work work;
  if (!(range.start < range.end)) return work;
  for (const auto& [tick, bufs] : model.ticks().by_range()) {
    if (tick.start < range.start || tick.start >= range.end) continue;
    for (const IngestBufModel& b : bufs) work.bufs_to_remove.push_back(b);
  }
  for (const auto& [r, span] : model.spans().by_range()) {
    // Only a span that shares a key with the range is cut; one that merely touches it is kept.
    if (!(std::max(r.start, range.start) < std::min(r.end, range.end))) continue;
    const SpanCut c = truncate_stable_span_on_tick(r, tick_interval, range);
    if (c.kind == SpanCut::Kind::RemoveWhole) {
      work.spans_to_remove.push_back(span);
    } else {
      work.spans_to_shrink.emplace_back(span, Logical{c.start, c.end});
    }
  }
  return work;
}

// Whether [range.start, range.end) lies strictly inside one of a feature's spans: a span can lose
// its head or its tail, never its middle, so such a range is refused before anything changes.
template <class Model>
bool truncation_cuts_a_span_in_two(const Model& model, const StreamRegionRange& range) {
  for (const auto& [r, span] : model.spans().by_range()) {
    const u128 lo = std::max(r.start, range.start);
    const u128 hi = std::min(r.end, range.end);
    if (lo < hi && lo > r.start && hi < r.end) return true;
  }
  return false;
}

// Whether a truncation of [range.start, range.end) may run on a feature's model: bounded ends on
// the tick grid.
template <class Model>
bool truncation_range_aligned(const Model&, TickInterval tick_interval, bool start_bounded,
                              bool end_bounded, const StreamRegionRange& range) {
  return !(start_bounded && range.start % tick_interval != 0) &&
         !(end_bounded && range.end % tick_interval != 0);
}

}  // namespace oskel::bytes
