#pragma once

// Saturating conversions of computed doubles (budgets, shares) into counts.

#include <cstdint>
#include <limits>

namespace oskel {

// `v` rounded toward zero into a u64: a negative, zero or not-a-number value gives 0, one of
// 2^64 or more the largest u64.
constexpr std::uint64_t saturate_to_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace oskel
