#pragma once

// Decimal digits as every reader and writer of numbers in text shares them: u128 text with or
// without a leading "+", digit runs appended to an accumulator, and zero-padded fields.

#include <cstdint>
#include <expected>
#include <string_view>

#include "oskel/std/u128.h"

namespace oskel {

// Whether a decimal text may start with one "+", the way a standard text-to-integer conversion
// reads it (many texts of the system are read that way; keys and ids in our own files are not).
enum class LeadingPlus : bool { kRefused, kAccepted };

// parse_u128 after one "+" when `plus` accepts it; a lone "+" then has no digits (kEmpty).
std::expected<u128, U128ParseError> parse_u128(std::string_view text, LeadingPlus plus);

// Whether every character of `text` is '0'..'9' (an empty text is).
bool all_decimal_digits(std::string_view text);

// Appends the decimal `digits` (known to be all digits) to `acc`: acc * 10^n + their value;
// false when that overflows 128 bits (acc is then unspecified).
bool append_decimal_digits(u128& acc, std::string_view digits);

// Writes `v` in decimal with at least `width` digits (zeros in front, at most 20 digits in all)
// at `out`; returns one past the end.
char* format_padded_u64(std::uint64_t v, unsigned width, char* out);

}  // namespace oskel
