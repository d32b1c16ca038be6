/*
 * Formats ticks and bounds as debug text and builds errors that carry an inner error as their
 * cause.
 */
#include "oskel/bytes/store/stream/read/stream_read_error.h"

#include "oskel/std/panic.h"

namespace oskel::bytes {

std::string StreamReadError::Tick::debug() const {
  return "TickRange { start: " + format_u128(start) +
         ", tick_interval: " + format_u128(tick_interval) + " }";
}

std::string StreamReadError::Bound::debug() const {
  switch (kind) {
    case Kind::Included: return "Included(" + format_u128(value) + ")";
    case Kind::Excluded: return "Excluded(" + format_u128(value) + ")";
    case Kind::Unbounded: return "Unbounded";
  }
  return {};
}

StreamReadError StreamReadError::wrapping(Kind kind, Error inner) {
  // kVariants is indexed by the numeric value of kind, so its order must follow the enum's. A kind
  // whose entry does not wrap panics.
  if (!kVariants[static_cast<int>(kind)].wraps())
    panic("stream read error variant does not wrap an error");
  return StreamReadError(kind, {}, std::move(inner));
}

}  // namespace oskel::bytes
