#include "oskel/json/number.h"

#include <cstring>

namespace oskel::json {
namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of 8 ASCII digits at p (first digit most significant), by shifts, masks and
// multiplications inside one 64-bit word.
inline uint64_t eight_digits(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  x -= 0x3030303030303030ULL;
  x = (x * 10 + (x >> 8)) & 0x00FF00FF00FF00FFULL;
  x = (x * 100 + (x >> 16)) & 0x0000FFFF0000FFFFULL;
  x = (x * 10000 + (x >> 32)) & 0x00000000FFFFFFFFULL;
  return x;
}

// True when the 8 bytes at p are all ASCII digits.
inline bool eight_are_digits(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return (x & 0xF0F0F0F0F0F0F0F0ULL) == 0x3030303030303030ULL &&
         (((x + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) == 0x3030303030303030ULL);
}

constexpr uint64_t kPow10U64[] = {1ULL,      10ULL,      100ULL,      1000ULL,     10000ULL,
                                  100000ULL, 1000000ULL, 10000000ULL, 100000000ULL};

// Appends the digits [p, p + n) to acc; false on 128-bit overflow. The digits are known valid.
bool accumulate(const char* p, size_t n, u128& acc) {
  while (n >= 8) {
    const uint64_t v = eight_digits(p);
    u128 t;
    if (__builtin_mul_overflow(acc, static_cast<u128>(100000000ULL), &t)) return false;
    if (__builtin_add_overflow(t, static_cast<u128>(v), &acc)) return false;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    // The last 0 to 7 digits as one group padded on the left with zero digits.
    char buf[8] = {'0', '0', '0', '0', '0', '0', '0', '0'};
    std::memcpy(buf + (8 - n), p, n);
    const uint64_t v = eight_digits(buf);
    u128 t;
    if (__builtin_mul_overflow(acc, static_cast<u128>(kPow10U64[n]), &t)) return false;
    if (__builtin_add_overflow(t, static_cast<u128>(v), &acc)) return false;
  }
  return true;
}

// Checks that [p, p + n) are digits; 8 at a time, then one by one.
bool all_digits(const char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (!eight_are_digits(p + i)) return false;
  }
  for (; i < n; ++i) {
    if (!is_digit(p[i])) return false;
  }
  return true;
}

struct StoredForm {
  bool ok = false;
  bool negative = false;
  bool overflow = false;
  u128 coefficient = 0;
  size_t fraction_digits = 0;
};

// Splits and converts a stored-form number text: [-]digits[.digits].
StoredForm read_stored_form(std::string_view t) {
  StoredForm f;
  const char* p = t.data();
  size_t n = t.size();
  if (n > 0 && p[0] == '-') {
    f.negative = true;
    ++p;
    --n;
  }
  const void* dot = n > 0 ? std::memchr(p, '.', n) : nullptr;
  const size_t int_len = dot ? static_cast<size_t>(static_cast<const char*>(dot) - p) : n;
  const size_t frac_len = dot ? n - int_len - 1 : 0;
  const char* frac = p + int_len + 1;
  if (!all_digits(p, int_len)) return f;
  if (dot != nullptr && !all_digits(frac, frac_len)) return f;
  f.ok = true;
  f.fraction_digits = frac_len;
  if (!accumulate(p, int_len, f.coefficient) ||
      (frac_len > 0 && !accumulate(frac, frac_len, f.coefficient))) {
    f.overflow = true;
  }
  return f;
}

}  // namespace

std::optional<u128> pow10_u128(unsigned n) {
  // Built from the bits of n: 10^(2^k) squared step by step.
  u128 result = 1;
  u128 base = 10;
  bool base_overflowed = false;
  while (n != 0) {
    if (n & 1) {
      if (base_overflowed) return std::nullopt;
      if (__builtin_mul_overflow(result, base, &result)) return std::nullopt;
    }
    n >>= 1;
    if (n != 0) {
      if (base_overflowed || __builtin_mul_overflow(base, base, &base)) base_overflowed = true;
    }
  }
  return result;
}

std::optional<JsonDecimalParts> decimal_parts(u128 coefficient, uint32_t scale, bool negative) {
  if (coefficient >= kDecimalCoefficientLimit || scale > kDecimalMaxScale) return std::nullopt;
  return JsonDecimalParts{coefficient, static_cast<uint8_t>(scale), negative && coefficient != 0};
}

std::optional<u128> parse_unsigned_integer_text(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  if (!all_digits(text.data(), text.size())) return std::nullopt;
  u128 v = 0;
  if (!accumulate(text.data(), text.size(), v)) return std::nullopt;
  return v;
}

JsonNumber classify_stored_number(std::string_view text) {
  JsonNumber out;
  out.text = text;
  out.form = JsonNumber::Form::Text;
  if (text.empty()) return out;
  const StoredForm f = read_stored_form(text);
  if (!f.ok || f.overflow) return out;
  if (auto d = decimal_parts(f.coefficient, static_cast<uint32_t>(f.fraction_digits), f.negative)) {
    out.form = JsonNumber::Form::Decimal;
    out.decimal = *d;
    return out;
  }
  if (!f.negative && f.fraction_digits == 0) {
    out.form = JsonNumber::Form::UInt128;
    out.integer = f.coefficient;
  }
  return out;
}

std::optional<JsonDecimalParts> parse_json_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const StoredForm f = read_stored_form(text);
  if (!f.ok || f.overflow) return std::nullopt;
  return decimal_parts(f.coefficient, static_cast<uint32_t>(f.fraction_digits), f.negative);
}

}  // namespace oskel::json
