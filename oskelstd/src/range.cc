/*
 * Works on numeric ranges by first turning them into a half-open form, with an inclusive start and
 * an exclusive end. One function tests whether both ends are multiples of m, the other shrinks a
 * range to such multiples. Bounds that cannot be converted and a zero divisor panic.
 */
#include "oskel/std/range.h"

#include "oskel/std/panic.h"

namespace oskel {
namespace {

// The start as an inclusive value; none when unbounded.
std::optional<u128> inclusive_start(const NumericBound& b) {
  switch (b.kind) {
    case NumericBound::Kind::kIncluded: return b.value;
    case NumericBound::Kind::kExcluded:
      // The next value would wrap to 0 and turn an empty tail into the whole range.
      if (b.value == kU128Max)
        panic("invalid exclusive start bound at the end of the numeric range");
      return b.value + 1;
    case NumericBound::Kind::kUnbounded: break;
  }
  return std::nullopt;
}

// The end as an exclusive value; none when unbounded.
std::optional<u128> exclusive_end(const NumericBound& b) {
  switch (b.kind) {
    case NumericBound::Kind::kExcluded: return b.value;
    case NumericBound::Kind::kIncluded:
      if (b.value == kU128Max) panic("invalid inclusive end bound at the end of the numeric range");
      return b.value + 1;
    case NumericBound::Kind::kUnbounded: break;
  }
  return std::nullopt;
}

void check_divisor(u128 m) {
  if (m == 0) panic("attempt to calculate the remainder with a divisor of zero");
}

}  // namespace

bool range_to_inclusive_numeric(const NumericRange& range, u128 m) {
  const std::optional<u128> s = inclusive_start(range.start);
  const std::optional<u128> e = exclusive_end(range.end);
  check_divisor(m);
  // An unbounded side counts as aligned. With m = 8, excluded 7 to included 15 becomes 8 to 16 and
  // passes.
  const bool start_aligned = !s || *s % m == 0;
  const bool end_aligned = !e || *e % m == 0;
  return start_aligned && end_aligned;
}

std::optional<NumericRange> align_range_inward(const NumericRange& range, u128 m) {
  std::optional<u128> s = inclusive_start(range.start);
  check_divisor(m);
  if (s) {
    const u128 rem = *s % m;
    if (rem != 0) {
      // The start rounds up and the end down: with m = 4, 5 to 14 becomes 8 to 12.
      const u128 up = m - rem;
      if (*s > kU128Max - up) panic("overflow aligning start bound");
      *s += up;
    }
  }
  std::optional<u128> e = exclusive_end(range.end);
  if (e) *e -= *e % m;

  const NumericBound start = s ? NumericBound::included(*s) : NumericBound::unbounded();
  if (!e) return NumericRange{start, NumericBound::unbounded()};
  if (s) {
    // Rounding can make the ends meet or cross, as 5 to 7 with m = 4 gives 8 and 4; no aligned
    // part is left.
    if (*s >= *e) return std::nullopt;
    return NumericRange{start, NumericBound::excluded(*e)};
  }
  if (*e == 0) return std::nullopt;
  return NumericRange{NumericBound::unbounded(), NumericBound::excluded(*e)};
}

}  // namespace oskel
