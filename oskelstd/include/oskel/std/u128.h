#pragma once

// 128-bit unsigned integers (keys and ids) and their decimal text.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace oskel {

__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

inline constexpr u128 kU128Max = ~u128{0};
// Longest decimal text of a u128 (2^128 - 1 has 39 digits).
inline constexpr std::size_t kU128MaxDigits = 39;

constexpr u128 make_u128(std::uint64_t high, std::uint64_t low) {
  return (static_cast<u128>(high) << 64) | low;
}
constexpr std::uint64_t u128_high(u128 v) { return static_cast<std::uint64_t>(v >> 64); }
constexpr std::uint64_t u128_low(u128 v) { return static_cast<std::uint64_t>(v); }

enum class U128ParseError : std::uint8_t {
  kEmpty,         // no digits
  kInvalidDigit,  // a character other than '0'..'9' (no sign, no spaces)
  kOverflow,      // the value is 2^128 or more
};

// Parses decimal digits (leading zeros allowed).
std::expected<u128, U128ParseError> parse_u128(std::string_view text);

// Writes the decimal text into `out` (at least kU128MaxDigits chars); returns one past the end.
char* format_u128(u128 v, char* out);
std::string format_u128(u128 v);
// Appends the decimal text to `out`.
void append_u128(std::string& out, u128 v);

}  // namespace oskel
