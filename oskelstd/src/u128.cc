#include "oskel/std/u128.h"

#include <algorithm>

namespace oskel {

std::expected<u128, U128ParseError> parse_u128(std::string_view text) {
  if (text.empty()) return std::unexpected(U128ParseError::kEmpty);
  u128 v = 0;
  constexpr u128 kLimit = kU128Max / 10;  // v * 10 overflows when v > kLimit
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(U128ParseError::kInvalidDigit);
    const unsigned d = static_cast<unsigned>(c - '0');
    if (v > kLimit || (v == kLimit && d > static_cast<unsigned>(kU128Max % 10))) {
      return std::unexpected(U128ParseError::kOverflow);
    }
    v = v * 10 + d;
  }
  return v;
}

char* format_u128(u128 v, char* out) {
  char buf[kU128MaxDigits];
  char* p = buf + kU128MaxDigits;
  // Peel 19 digits at a time with 64-bit arithmetic, the rest digit by digit.
  constexpr std::uint64_t k1e19 = 10'000'000'000'000'000'000ULL;
  while (v > UINT64_MAX) {
    std::uint64_t chunk = static_cast<std::uint64_t>(v % k1e19);
    v /= k1e19;
    for (int i = 0; i < 19; ++i) {
      *--p = static_cast<char>('0' + chunk % 10);
      chunk /= 10;
    }
  }
  std::uint64_t low = static_cast<std::uint64_t>(v);
  do {
    *--p = static_cast<char>('0' + low % 10);
    low /= 10;
  } while (low != 0);
  return std::copy(p, buf + kU128MaxDigits, out);
}

std::string format_u128(u128 v) {
  char buf[kU128MaxDigits];
  char* end = format_u128(v, buf);
  return std::string(buf, end);
}

void append_u128(std::string& out, u128 v) {
  char buf[kU128MaxDigits];
  char* end = format_u128(v, buf);
  out.append(buf, end);
}

}  // namespace oskel
