#pragma once

// A direct order of the decimals most comparisons meet, beside `Decimal::compare`.

#include <cstdint>
#include <optional>

#include "oskel/value/value/decimal.h"

namespace oskel::value {

// 10^0 to 10^19: the powers of ten below 2^64.
inline constexpr uint64_t kPow10u64[20] = {1ull,
                                           10ull,
                                           100ull,
                                           1000ull,
                                           10000ull,
                                           100000ull,
                                           1000000ull,
                                           10000000ull,
                                           100000000ull,
                                           1000000000ull,
                                           10000000000ull,
                                           100000000000ull,
                                           1000000000000ull,
                                           10000000000000ull,
                                           100000000000000ull,
                                           1000000000000000ull,
                                           10000000000000000ull,
                                           100000000000000000ull,
                                           1000000000000000000ull,
                                           10000000000000000000ull};

// -1, 0 or 1: the order of two decimals given as 64-bit coefficient, scale and sign, whose scales
// differ by at most 19. A zero of either sign is zero.
[[gnu::always_inline]] inline int narrow_decimal_order(uint64_t a, uint32_t sa, bool a_negative,
                                                       uint64_t b, uint32_t sb, bool b_negative) {
  a_negative = a_negative && a != 0;
  b_negative = b_negative && b != 0;
  if (a_negative != b_negative) return a_negative ? -1 : 1;
  // Below 2^64 times below 2^64: the product fits in 128 bits.
  u128 ma = a;
  u128 mb = b;
  if (sa < sb) {
    ma *= kPow10u64[sb - sa];
  } else if (sb < sa) {
    mb *= kPow10u64[sa - sb];
  }
  const int magnitude = ma < mb ? -1 : (ma > mb ? 1 : 0);
  return a_negative ? -magnitude : magnitude;
}

// -1, 0 or 1 as `Decimal::compare` answers, worked out directly when both coefficients fit in 64
// bits and the scales differ by at most 19 (most numbers that are compared are such: counts,
// durations, prices); none otherwise. A zero of either sign is zero.
[[gnu::always_inline]] inline std::optional<int> narrow_decimal_order(const Decimal& a,
                                                                      const Decimal& b) {
  if (a.hi() != 0 || b.hi() != 0) return std::nullopt;
  const uint32_t sa = a.scale();
  const uint32_t sb = b.scale();
  const uint32_t gap = sa < sb ? sb - sa : sa - sb;
  if (gap >= 20) return std::nullopt;
  return narrow_decimal_order(a.lo(), sa, a.negative(), b.lo(), sb, b.negative());
}

}  // namespace oskel::value
