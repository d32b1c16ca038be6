#include "oskel/value/functions/numeric_sum.h"

#include <optional>

namespace oskel::value {

void NumericSum::add_weighted(Value input, uint64_t weight) {
  switch (input.kind()) {
    case Kind::Decimal: {
      if (count_ == 0) {
        sum_ = Value::decimal(Decimal());
      } else if (sum_.is_absent()) {
        return;
      }
      if (__builtin_add_overflow(count_, weight, &count_)) {
        sum_ = Value::absent();
        return;
      }
      if (weight == 1 && add_aligned(input.as_decimal())) return;
      std::optional<Decimal> term = input.as_decimal();
      if (weight != 1) term = term->checked_mul(Decimal::from_u64(weight));
      std::optional<Decimal> s;
      if (term) s = sum_.as_decimal().checked_add(*term);
      sum_ = s ? Value::decimal(*s) : Value::absent();
      return;
    }
    case Kind::NumberTextView:
    case Kind::NumberText:
    case Kind::UInt128:
      count_ += weight;
      sum_ = Value::absent();
      return;
    default: return;
  }
}

bool NumericSum::add_aligned(const Decimal& term) {
  const Decimal held = sum_.as_decimal();
  if (held.scale() != term.scale() || held.negative() != term.negative()) return false;
  // Both coefficients are below 2^96, so their sum fits 128 bits; below the limit it is the
  // exact sum at the common scale, which is what the general addition gives there too.
  const u128 c = held.coefficient() + term.coefficient();
  if (c >= Decimal::kCoefficientLimit) return false;
  sum_ = Value::decimal(*Decimal::from_parts(c, held.scale(), held.negative()));
  return true;
}

Value decimal_quotient(Value dividend, Value divisor) {
  if (!dividend.is_decimal() || !divisor.is_decimal()) return Value::absent();
  auto q = dividend.as_decimal().checked_div(divisor.as_decimal());
  return q ? Value::decimal(*q) : Value::absent();
}

Value numeric_mean(const NumericSum& sum) {
  Value s = sum.sum().is_absent() ? Value::absent() : sum.sum().clone();
  return decimal_quotient(std::move(s), Value::decimal(Decimal::from_u64(sum.count())));
}

}  // namespace oskel::value
