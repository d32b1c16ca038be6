#pragma once

// The engine's fixed-precision decimal number: an unsigned 96-bit coefficient, a scale of 0 to 28
// (the number of fractional digits) and a sign. The value is (-1)^sign * coefficient / 10^scale.
//
// Arithmetic is checked: an operation whose exact result does not fit is rounded to the largest
// scale that lets the coefficient fit (half to even); only when even scale 0 cannot hold the
// result does the operation fail (returns nullopt). Scales are never raised beyond what the
// operands need, except by division, which produces as many fractional digits as fit (up to 28)
// and drops trailing zeros it introduced.
//
// Layout (16 bytes): a flags word (sign in bit 31, scale in bits 16 to 23), then the coefficient's
// high 32 bits, then its low 64 bits.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::value {

using oskel::i128;
using oskel::u128;

inline constexpr ErrorDomain kDecimalDomain{"decimal", ErrorCategory::kInternal};

class Decimal {
 public:
  static constexpr uint32_t kMaxScale = 28;
  static constexpr u128 kCoefficientLimit = u128(1) << 96;  // coefficients are below this
  static constexpr u128 kMaxCoefficient = kCoefficientLimit - 1;
  // Longest text write_to produces: sign, 29 digits, point, leading "0." and zeros.
  static constexpr size_t kMaxTextLength = 48;

  // Zero (scale 0, positive).
  constexpr Decimal() = default;

  // None when coefficient >= 2^96 or scale > 28. The sign is kept only for a non-zero coefficient.
  static std::optional<Decimal> from_parts(u128 coefficient, uint32_t scale, bool negative);
  // Same, but keeps the sign of a zero (a negative zero); for readers of stored forms.
  static std::optional<Decimal> from_raw_parts(u128 coefficient, uint32_t scale, bool negative);
  // From the flags word and the 96-bit coefficient; none when the scale or unused bits are bad.
  static std::optional<Decimal> from_flags(uint32_t flags, uint32_t hi, uint64_t lo);

  // From a 64-bit coefficient and a scale of at most 28 (not checked): always in range, so no
  // check is needed; the sign is kept only for a non-zero coefficient, as from_parts does.
  static Decimal from_u64_parts(uint64_t coefficient, uint32_t scale, bool negative) {
    return Decimal((negative && coefficient != 0 ? 0x80000000u : 0u) | (scale << 16), 0,
                   coefficient);
  }
  static Decimal from_u64(uint64_t v);
  static Decimal from_i64(int64_t v);
  static std::optional<Decimal> from_u128(u128 v);
  static std::optional<Decimal> from_i128(i128 v);
  // The shortest decimal text that reads back as the same double, rounded (half to even) to at
  // most 28 fractional digits; none for NaN, infinities and magnitudes of 2^96 or more.
  static std::optional<Decimal> from_double(double v);

  u128 coefficient() const { return (u128(hi_) << 64) | lo_; }
  uint32_t scale() const { return (flags_ >> 16) & 0xFF; }
  bool negative() const { return (flags_ >> 31) != 0; }
  bool is_zero() const { return hi_ == 0 && lo_ == 0; }
  uint32_t flags() const { return flags_; }
  uint32_t hi() const { return hi_; }
  uint64_t lo() const { return lo_; }

  // Checked arithmetic; nullopt on overflow (and on division by zero).
  std::optional<Decimal> checked_add(const Decimal& other) const;
  std::optional<Decimal> checked_sub(const Decimal& other) const;
  std::optional<Decimal> checked_mul(const Decimal& other) const;
  std::optional<Decimal> checked_div(const Decimal& other) const;
  // Remainder with the sign of the dividend (truncated division).
  std::optional<Decimal> checked_rem(const Decimal& other) const;

  Decimal negated() const;
  Decimal abs() const;
  // Trailing fractional zeros removed; a zero becomes positive zero with scale 0.
  Decimal normalized() const;
  // The integer part, rounded toward zero (keeps the sign, scale 0).
  Decimal trunc() const;
  // The value rounded (half to even) to at most `scale` fractional digits; a larger scale than
  // the current one adds zeros when the coefficient still fits, else the value is unchanged.
  Decimal round_to(uint32_t scale) const;
  // The value with exactly `scale` fractional digits when it fits (rounding half to even when
  // digits are dropped); none when the coefficient would not fit.
  std::optional<Decimal> rescaled(uint32_t scale) const;

  // Numeric comparison: 1.5 == 1.50, -0 == 0.
  std::strong_ordering compare(const Decimal& other) const;
  bool numerically_equal(const Decimal& other) const { return compare(other) == 0; }
  // Same coefficient, scale and sign bit.
  bool identical(const Decimal& other) const {
    return flags_ == other.flags_ && hi_ == other.hi_ && lo_ == other.lo_;
  }

  double to_double() const;
  // The integer value; errors "failed to convert decimal into unsigned integer" / "... signed
  // integer" when the number has a fractional part (or, for the unsigned form, is negative).
  Result<u128> to_u128() const;
  Result<i128> to_i128() const;

  // Writes the JSON text (see write_json_decimal) into buf, which must hold kMaxTextLength
  // bytes; returns the length.
  size_t write_to(char* buf) const;
  std::string to_string() const;

 private:
  constexpr Decimal(uint32_t flags, uint32_t hi, uint64_t lo) : flags_(flags), hi_(hi), lo_(lo) {}
  static Decimal make(u128 coefficient, uint32_t scale, bool negative);

  uint32_t flags_ = 0;
  uint32_t hi_ = 0;
  uint64_t lo_ = 0;
};

static_assert(sizeof(Decimal) == 16);

Result<u128> decimal_to_u128(const Decimal& d);
Result<i128> decimal_to_i128(const Decimal& d);
// None when coefficient >= 2^96 or scale > 28; the sign is set only when negative and C != 0.
std::optional<Decimal> decimal_from_parts(u128 coefficient, uint8_t scale, bool negative);

}  // namespace oskel::value
