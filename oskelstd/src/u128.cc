/*
 * Converts between 128-bit unsigned integers and decimal text. Parsing checks all characters first
 * and then accumulates groups of up to eight digits with overflow checks, so the accumulation
 * itself never validates. Formatting fills a scratch buffer from its end, because digits come out
 * lowest first, and then copies the used part forward. The character-pointer formatters return the
 * end of the text and write no terminator.
 */
#include "oskel/std/u128.h"

#include "oskel/std/decimal_text.h"

#include <algorithm>
#include <cstring>

namespace oskel {
namespace {

// The value of 8 ASCII digits at p (first digit most significant), by shifts, masks and
// multiplications inside one 64-bit word.
inline std::uint64_t eight_digits(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  // Relies on a little-endian load, which puts the first digit in the lowest byte. Each step joins
  // neighbours: 12345678 becomes 12, 34, 56, 78, then 1234, 5678, then the whole number.
  x -= 0x3030303030303030ULL;
  x = (x * 10 + (x >> 8)) & 0x00FF00FF00FF00FFULL;
  x = (x * 100 + (x >> 16)) & 0x0000FFFF0000FFFFULL;
  x = (x * 10000 + (x >> 32)) & 0x00000000FFFFFFFFULL;
  return x;
}

// True when the 8 bytes at p are all ASCII digits.
inline bool eight_are_digits(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  // The first test admits 0x30 to 0x3F; adding 6 pushes 0x3A to 0x3F into the next high nibble, so
  // only 0 to 9 pass both.
  return (x & 0xF0F0F0F0F0F0F0F0ULL) == 0x3030303030303030ULL &&
         (((x + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) == 0x3030303030303030ULL);
}

constexpr std::uint64_t kPow10U64[] = {1ULL,      10ULL,      100ULL,      1000ULL,     10000ULL,
                                       100000ULL, 1000000ULL, 10000000ULL, 100000000ULL};

}  // namespace

bool all_decimal_digits(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (!eight_are_digits(p + i)) return false;
  }
  for (; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
  }
  return true;
}

// Digits must already be checked. After a false return acc may hold a wrapped value and must be
// discarded.
bool append_decimal_digits(u128& acc, std::string_view digits) {
  const char* p = digits.data();
  std::size_t n = digits.size();
  while (n >= 8) {
    const std::uint64_t v = eight_digits(p);
    u128 t;
    if (__builtin_mul_overflow(acc, static_cast<u128>(100000000ULL), &t)) return false;
    if (__builtin_add_overflow(t, static_cast<u128>(v), &acc)) return false;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    // The last 1 to 7 digits as one group padded on the left with zero digits.
    char buf[8] = {'0', '0', '0', '0', '0', '0', '0', '0'};
    // For the rest 678, the buffer holds 00000678 and acc is multiplied by 1000, the power for
    // three digits, not eight.
    std::memcpy(buf + (8 - n), p, n);
    const std::uint64_t v = eight_digits(buf);
    u128 t;
    if (__builtin_mul_overflow(acc, static_cast<u128>(kPow10U64[n]), &t)) return false;
    if (__builtin_add_overflow(t, static_cast<u128>(v), &acc)) return false;
  }
  return true;
}

std::expected<u128, U128ParseError> parse_u128(std::string_view text) {
  if (text.empty()) return std::unexpected(U128ParseError::kEmpty);
  if (!all_decimal_digits(text)) return std::unexpected(U128ParseError::kInvalidDigit);
  u128 v = 0;
  if (!append_decimal_digits(v, text)) return std::unexpected(U128ParseError::kOverflow);
  return v;
}

std::expected<u128, U128ParseError> parse_u128(std::string_view text, LeadingPlus plus) {
  // Only one plus is removed: a lone "+" then fails as empty, and "++1" as an invalid digit.
  if (plus == LeadingPlus::kAccepted && !text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_u128(text);
}

char* format_u128(u128 v, char* out) {
  char buf[kU128MaxDigits];
  char* p = buf + kU128MaxDigits;
  // Peel 19 digits at a time with 64-bit arithmetic, the rest digit by digit.
  constexpr std::uint64_t k1e19 = 10'000'000'000'000'000'000ULL;
  while (v > UINT64_MAX) {
    std::uint64_t chunk = static_cast<std::uint64_t>(v % k1e19);
    v /= k1e19;
    // All 19 digits are written, zeros included, because higher digits follow: 2^64 gives
    // 8446744073709551616 here and leaves 1 for the last loop.
    for (int i = 0; i < 19; ++i) {
      *--p = static_cast<char>('0' + chunk % 10);
      chunk /= 10;
    }
  }
  std::uint64_t low = static_cast<std::uint64_t>(v);
  // Runs at least once, so zero prints as 0.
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

char* format_padded_u64(std::uint64_t v, unsigned width, char* out) {
  char digits[20];
  unsigned n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  // Width is a minimum: 42 at width 5 gives 00042, while longer numbers keep all their digits.
  for (unsigned i = n; i < width; ++i) *out++ = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

}  // namespace oskel
