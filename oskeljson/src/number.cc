/*
 * Turns the text of a number into exact 128-bit parts, with no floating point on the way.
 * read_stored_form splits sign, digits and fraction length, and decimal_parts then checks the
 * coefficient and scale limits. classify_stored_number and parse_json_decimal share that path but
 * differ on failure: the first falls back to a wide integer or to plain text, the second returns
 * nothing.
 */
#include "oskel/json/number.h"

#include <cstring>

#include "oskel/std/decimal_text.h"

namespace oskel::json {
namespace {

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
  if (!all_decimal_digits({p, int_len})) return f;
  if (dot != nullptr && !all_decimal_digits({frac, frac_len})) return f;
  f.ok = true;
  f.fraction_digits = frac_len;
  // Both digit runs go into one coefficient, so "-12.50" gives 1250 with two fraction digits. ok
  // is already set here, which keeps "too large" apart from "not a number".
  if (!append_decimal_digits(f.coefficient, {p, int_len}) ||
      (frac_len > 0 && !append_decimal_digits(f.coefficient, {frac, frac_len}))) {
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
      // An overflowed base matters once a remaining bit multiplies it in. For n = 38 the factors
      // are 10^2, 10^4 and 10^32, which fit; 39 adds 10^1 and the product overflows.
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
  // Zero drops its sign but keeps its scale: "-0.00" becomes coefficient 0, scale 2, not negative.
  // The scale check above must precede the narrowing to uint8_t.
  return JsonDecimalParts{coefficient, static_cast<uint8_t>(scale), negative && coefficient != 0};
}

std::optional<u128> parse_unsigned_integer_text(std::string_view text) {
  const auto v = parse_u128(text, LeadingPlus::kAccepted);
  if (!v) return std::nullopt;
  return *v;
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
  // Reached when the decimal limits are exceeded. A negative or fractional value has no integer
  // form here and stays Text.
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
