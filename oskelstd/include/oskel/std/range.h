#pragma once

// Numeric ranges over unsigned 128-bit values, given as a start and an end bound, and their
// alignment to multiples of a step (for example a tick interval).

#include <optional>

#include "oskel/std/u128.h"

namespace oskel {

struct NumericBound {
  enum class Kind : unsigned char { kIncluded, kExcluded, kUnbounded };
  Kind kind = Kind::kUnbounded;
  u128 value = 0;

  static constexpr NumericBound included(u128 v) { return {Kind::kIncluded, v}; }
  static constexpr NumericBound excluded(u128 v) { return {Kind::kExcluded, v}; }
  static constexpr NumericBound unbounded() { return {Kind::kUnbounded, 0}; }

  friend constexpr bool operator==(const NumericBound& a, const NumericBound& b) {
    return a.kind == b.kind && (a.kind == Kind::kUnbounded || a.value == b.value);
  }
};

struct NumericRange {
  NumericBound start;
  NumericBound end;
  friend constexpr bool operator==(const NumericRange&, const NumericRange&) = default;
};

// Whether both ends lie on multiples of `m` (an unbounded end counts as aligned). The start is
// taken inclusive and the end exclusive. Panics on an exclusive start or inclusive end at
// 2^128 - 1 (not representable that way) and on m = 0.
bool range_to_inclusive_numeric(const NumericRange& range, u128 m);

// The largest part of the range whose ends are multiples of `m`, as (included, excluded) with
// unbounded ends kept; none when nothing is left. Panics as above, and when rounding the start up
// overflows.
std::optional<NumericRange> align_range_inward(const NumericRange& range, u128 m);

}  // namespace oskel
