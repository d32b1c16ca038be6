#pragma once

// `interval` aligns a number down onto a grid laid from an origin; `bucket` maps a number to the
// representative of its logarithmic bucket for a relative accuracy. Arguments are decimal
// numbers; any other kind, a width not above zero, an accuracy outside (0, 1) or a result beyond
// the decimal range gives undefined.

#include <cstdint>

#include "oskel/value/value/value.h"

namespace oskel::value {

// origin + floor((value - origin) / width) x width, all in decimal arithmetic (the scale is the
// arithmetic's: interval(0, 0.5, 1.3) is 1.0).
Value fn_interval(Value origin, Value width, Value value);
// The same for decimal operands and a width above zero, always by the general decimal steps
// (what the integer form of small operands of one scale is checked against).
Value interval_by_decimal_steps(const Decimal& origin, const Decimal& width, const Decimal& value);
// The signed midpoint of (gamma^(k-1), gamma^k] holding |value|, gamma = (1 + c) / (1 - c) with
// c = max(accuracy, 1e-7) and k = ceil(ln|value| / ln gamma), computed in doubles.
Value fn_bucket(Value value, Value accuracy);

// x^n by successive multiplication, left to right (1 / x^-n for negative n), never by a library
// power function, so every machine gets the same bits. For the growth factors of the accuracies
// 0.01 and 0.1 the product starts from a stored power, which gives bit for bit the same result.
double power_by_multiplication(double x, int32_t n);
// The same without the stored powers (what they are checked against).
double power_by_plain_multiplication(double x, int32_t n);
// The growth factors whose powers are stored.
double bucket_growth_factor(double accuracy);

}  // namespace oskel::value
