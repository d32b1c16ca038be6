#pragma once

// Number texts at the byte level: the classification of a JSON number token into the three number
// forms of a document value (a decimal with a 96-bit coefficient and a scale of 0 to 28, an
// unsigned 128-bit integer, or the text itself), without building the value.
//
// Two readers exist:
// - the trusting reader of stored text (`classify_stored_number`), which expects the stored form
//   (an optional minus sign, digits and at most one point) and converts 8 digits at a time;
// - the strict grammar's number step (grammar.h), which accepts the whole JSON number grammar,
//   exponents included.
// Texts outside the stored form are kept as number text by the trusting reader, so a number text
// that went out through the writer comes back unchanged.

#include <cstdint>
#include <optional>
#include <string_view>

#include "oskel/std/u128.h"

namespace oskel::json {

inline constexpr u128 kDecimalCoefficientLimit = u128{1} << 96;  // exclusive
inline constexpr uint8_t kDecimalMaxScale = 28;

struct JsonDecimalParts {
  u128 coefficient = 0;   // below 2^96
  uint8_t scale = 0;      // 0..28
  bool negative = false;  // never set for a zero coefficient
  friend bool operator==(const JsonDecimalParts&, const JsonDecimalParts&) = default;
};

// A number token classified into a value form.
struct JsonNumber {
  enum class Form : uint8_t { Decimal, UInt128, Text };
  Form form = Form::Text;
  JsonDecimalParts decimal;  // Form::Decimal
  u128 integer = 0;          // Form::UInt128
  std::string_view text;     // the token (always set)
};

// 10^n as an unsigned 128-bit integer; none when it overflows.
std::optional<u128> pow10_u128(unsigned n);

// The parts of a decimal; none when the coefficient is 2^96 or more or the scale above 28. The
// sign is dropped for a zero coefficient.
std::optional<JsonDecimalParts> decimal_parts(u128 coefficient, uint32_t scale, bool negative);

// Reads a text of decimal digits, after one optional leading "+", as an unsigned 128-bit integer;
// none for anything else (a lone sign, a "-", an empty text, another byte, an overflow).
std::optional<u128> parse_unsigned_integer_text(std::string_view text);

// The trusting number rule of stored text:
// - an empty text, or a text outside the stored form (an optional leading minus sign, then
//   digits and at most one point): the text;
// - a coefficient below 2^96 with at most 28 fractional digits: a decimal (negative only when the
//   coefficient is not zero);
// - otherwise a non-negative integer (possibly with a trailing point) that fits 128 bits: the
//   unsigned integer;
// - anything else: the text.
JsonNumber classify_stored_number(std::string_view text);

// The decimal of a stored-form number text; none for an empty text, a text outside the stored
// form, a coefficient of 2^96 or more, or more than 28 fractional digits. A minus sign alone
// gives 0, "1." gives 1 and ".5" gives 0.5.
std::optional<JsonDecimalParts> parse_json_decimal(std::string_view text);

}  // namespace oskel::json
