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
