#pragma once

// Lower-case hexadecimal text of bytes and numbers, for file names, keys and messages, and the
// value of one hexadecimal digit for every reader of such text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "oskel/std/u128.h"

namespace oskel {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// The value of the hexadecimal digit `c` ('0'..'9', 'a'..'f', 'A'..'F'); -1 for any other
// character. Takes a code point so that bytes, signed chars and decoded characters all fit.
constexpr int hex_digit_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Two digits per byte, in byte order.
inline void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 15]);
  }
}

inline std::string hex_text(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  append_hex(out, bytes);
  return out;
}

// 16 bytes in the UUID groups 8-4-4-4-12.
inline std::string uuid_text(std::span<const std::uint8_t, 16> bytes) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHexDigits[bytes[i] >> 4]);
    out.push_back(kHexDigits[bytes[i] & 15]);
  }
  return out;
}

// `v` in hexadecimal with at least `min_digits` digits (zeros in front), more when it needs them.
inline std::string hex_padded(u128 v, std::size_t min_digits) {
  std::array<char, 32> digits{};
  std::size_t n = 0;
  do {
    digits[n++] = kHexDigits[static_cast<unsigned>(v & 15)];
    v >>= 4;
  } while (v != 0);
  std::string out(n < min_digits ? min_digits - n : 0, '0');
  while (n > 0) out.push_back(digits[--n]);
  return out;
}

}  // namespace oskel
