#pragma once

// Bodies of the arithmetic operators. Each takes its operands by value (and releases them); when
// every operand is a decimal number the result is the checked decimal operation, otherwise, or
// when the operation overflows or divides by zero, undefined.

#include "oskel/value/value/value.h"

namespace oskel::value {

Value op_add(Value a, Value b);
Value op_sub(Value a, Value b);
Value op_mul(Value a, Value b);
Value op_div(Value a, Value b);
// Remainder with the sign of the dividend.
Value op_modu(Value a, Value b);
// a raised to b: exact for a whole exponent (a negative one divides 1 by the power); other
// exponents go through binary floating point and give the nearest decimal.
Value op_pow(Value a, Value b);
// The number with its sign flipped.
Value op_neg(Value a);

}  // namespace oskel::value
