#pragma once

// Cutting a span of the store on a tick boundary: a truncation removes whole files and narrows
// the logical range of a span it cuts at one end, never rewriting a byte. Shared by the event
// stream's stable spans and the metric series' column spans.

#include <cstdint>

#include "oskel/bytes/store/features/stream/stream_region.h"
#include "oskel/bytes/store/kernel/model/records.h"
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

}  // namespace oskel::bytes
