#pragma once

// The frame-by-frame verification of a stable span file: the layout of stable_span_frame.h is
// followed from the identifier to the last back reference and the first violation is described
// with the offset of the frame it lies in. Whatever a read of the span refuses (a frame reaching
// past its page, a trailing chunk after a whole event, a timestamp outside the span's range), the
// verification reports; it also refuses what a read never looks at (padding, back references,
// equal timestamps). Nothing is written.

#include <cstdint>
#include <optional>
#include <span>

#include "oskel/bytes/persistent/file_window.h"
#include "oskel/bytes/persistent/stable_span/stable_span_error.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// How the walk goes through the frames: by default, held bytes are cut at page boundaries into
// parts walked side by side and joined; serially, one frame after another (what the parts must
// answer alike; for tests and measurements).
enum class SpanWalk { kChained, kSerial };

// The physical range [start, end) of timestamps the span's metadata record gives it; an event
// outside it is `OutOfBoundsTimestamp`. Without one, any timestamp above 0 is in range.
struct SpanTimestampRange {
  u128 start = 0;
  u128 end = 0;
};

// The first violation of the stable span layout in the file's bytes, or none when it passes.
std::optional<StableSpanCorruptionInfo> verify_stable_span(
    std::span<const std::uint8_t> data, std::optional<SpanTimestampRange> range = std::nullopt,
    SpanWalk how = SpanWalk::kChained);
// The same walk over the file the window was last pointed at, with the length given there. What
// it answers holds only while `window.failed()` is false.
std::optional<StableSpanCorruptionInfo> verify_stable_span(
    FileWindow& window, std::optional<SpanTimestampRange> range = std::nullopt,
    SpanWalk how = SpanWalk::kChained);

}  // namespace oskel::bytes
