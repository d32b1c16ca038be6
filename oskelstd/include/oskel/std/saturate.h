#pragma once

// Saturating arithmetic: counts, budgets and keys that stop at the largest value (or at zero)
// instead of wrapping, and computed doubles (budgets, shares) turned into counts.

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

// The following take any unsigned integer type, u128 included; the largest value is ~T{0}.

// a + b, or the largest value when that overflows.
template <class T>
constexpr T saturating_add(T a, T b) {
  T r;
  return __builtin_add_overflow(a, b, &r) ? static_cast<T>(~T{0}) : r;
}

// a - b, or 0 when b is larger.
template <class T>
constexpr T saturating_sub(T a, T b) {
  return a > b ? static_cast<T>(a - b) : T{0};
}

// a * b, or the largest value when that overflows.
template <class T>
constexpr T saturating_mul(T a, T b) {
  T r;
  return __builtin_mul_overflow(a, b, &r) ? static_cast<T>(~T{0}) : r;
}

// v + 1, or v itself when it is the largest value (a key or bound with no successor).
template <class T>
constexpr T saturating_increment(T v) {
  return v == static_cast<T>(~T{0}) ? v : static_cast<T>(v + 1);
}

}  // namespace oskel
