/*
 * Implements the arithmetic operators on decimal values. Each binary operator passes a checked
 * Decimal operation to decimal_op, which turns a wrong operand type or a failed calculation into
 * absent, so errors show up as a missing value.
 */
#include "oskel/value/functions/arithmetic_ops.h"

#include <cmath>
#include <optional>

namespace oskel::value {

namespace {

template <class Op>
Value decimal_op(const Value& a, const Value& b, Op op) {
  if (!a.is_decimal() || !b.is_decimal()) return Value::absent();
  std::optional<Decimal> r = op(a.as_decimal(), b.as_decimal());
  return r ? Value::decimal(*r) : Value::absent();
}

// Raises by repeated squaring, one round per exponent bit. For 3 to the 5th (binary 101) the
// result goes 3, then 243, while the base goes 3, 9, 81. Exponent 0 gives 1 for every base.
std::optional<Decimal> whole_power(Decimal base, u128 exponent) {
  Decimal result = Decimal::from_u64(1);
  while (exponent != 0) {
    if ((exponent & 1) != 0) {
      auto r = result.checked_mul(base);
      if (!r) return std::nullopt;
      result = *r;
    }
    exponent >>= 1;
    // Skips the squaring after the last bit. That square would go unused, yet its overflow could
    // fail a power that itself fits.
    if (exponent != 0) {
      auto b = base.checked_mul(base);
      if (!b) return std::nullopt;
      base = *b;
    }
  }
  return result;
}

}  // namespace

Value op_add(Value a, Value b) {
  return decimal_op(a, b, [](const Decimal& x, const Decimal& y) { return x.checked_add(y); });
}
Value op_sub(Value a, Value b) {
  return decimal_op(a, b, [](const Decimal& x, const Decimal& y) { return x.checked_sub(y); });
}
Value op_mul(Value a, Value b) {
  return decimal_op(a, b, [](const Decimal& x, const Decimal& y) { return x.checked_mul(y); });
}
Value op_div(Value a, Value b) {
  return decimal_op(a, b, [](const Decimal& x, const Decimal& y) { return x.checked_div(y); });
}
Value op_modu(Value a, Value b) {
  return decimal_op(a, b, [](const Decimal& x, const Decimal& y) { return x.checked_rem(y); });
}

Value op_pow(Value a, Value b) {
  return decimal_op(a, b, [](const Decimal& x, const Decimal& y) -> std::optional<Decimal> {
    const Decimal whole = y.trunc();
    // Whole exponents stay in decimal arithmetic, and negative ones take the reciprocal at the
    // end: 2 to the -3 is 8, then 0.125.
    if (whole.numerically_equal(y)) {
      auto magnitude = whole.abs().to_u128();
      if (!magnitude) return std::nullopt;
      auto p = whole_power(x, *magnitude);
      if (!p) return std::nullopt;
      if (!y.negative()) return p;
      return Decimal::from_u64(1).checked_div(*p);
    }
    // Fractional exponents go through double and have its precision. A negative base gives NaN
    // here, which the next check turns into absent.
    const double r = std::pow(x.to_double(), y.to_double());
    if (!std::isfinite(r)) return std::nullopt;
    return Decimal::from_double(r);
  });
}

Value op_neg(Value a) {
  if (!a.is_decimal()) return Value::absent();
  return Value::decimal(a.as_decimal().negated());
}

}  // namespace oskel::value
