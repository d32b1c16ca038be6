/*
 * Works out what is left of a stable span once a truncate range is taken from it: nothing, or one
 * shorter range. Both public overloads pass their bounds as plain numbers to the same helper,
 * which panics on input that breaks its rules.
 */
#include "oskel/bytes/store/stream/truncate/truncate_on_tick.h"

#include <algorithm>
#include <string>

#include "oskel/std/panic.h"

namespace oskel::bytes {

namespace {

SpanCut cut(u128 s, u128 e, const std::string& logical_text, u128 tick_interval,
            const StreamRegionRange& truncate) {
  const u128 lo = std::max(s, truncate.start);
  const u128 hi = std::min(e, truncate.end);
  if (!(lo < hi)) {
    panic("iter spans only returns useful ranges (logical range `" + logical_text +
          "` does not intersect truncate range `" + truncate.text() + "`)");
  }
  // Whole removal returns before the tick check, since no new range is made.
  if (lo == s && hi == e) return SpanCut::remove_whole();
  SpanCut out;
  // The truncation covers the front, so the tail stays: taking 0 to 10 from a span 0 to 30 leaves
  // 10 to 30. In the next branch, taking 20 to 50 leaves 0 to 20. Taking 10 to 20 touches neither
  // edge and panics.
  if (lo == s) {
    out = SpanCut::new_range(hi, e);
  } else if (hi == e) {
    out = SpanCut::new_range(s, lo);
  } else {
    // A truncation never cuts a span in two.
    panic("intersected range to truncate `" + StreamRegionRange{lo, hi}.text() +
          "` is not aligned to the start or end of the logical range `" + logical_text + "`");
  }
  // Both edges of the shortened span must lie on the tick grid. An interval of 0 turns the check
  // off, which also keeps the modulo from dividing by zero.
  if (tick_interval != 0 && (out.start % tick_interval != 0 || out.end % tick_interval != 0)) {
    panic("new stable span range is not on a tick boundary");
  }
  return out;
}

}  // namespace

SpanCut truncate_stable_span_on_tick(const StableSpanLogicalRange& logical, u128 tick_interval,
                                     const StreamRegionRange& truncate) {
  return cut(logical.start, logical.end, logical.text(), tick_interval, truncate);
}

SpanCut truncate_stable_span_on_tick(const ColumnSpanLogicalRange& logical, u128 tick_interval,
                                     const StreamRegionRange& truncate) {
  return cut(logical.start, logical.end, logical.text(), tick_interval, truncate);
}

}  // namespace oskel::bytes
