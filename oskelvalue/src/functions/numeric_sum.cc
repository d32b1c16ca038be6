/*
 * Keeps a weighted running sum and count of numbers, from which numeric_mean derives the average.
 * Values 2 and 3 with weights 1 and 3 give sum 11, count 4 and mean 2.75.
 */
#include "oskel/value/functions/numeric_sum.h"

#include <optional>

namespace oskel::value {

void NumericSum::add_weighted(Value input, uint64_t weight) {
  switch (input.kind()) {
    case Kind::Decimal: {
      if (count_ == 0) {
        sum_ = Decimal();
        has_sum_ = true;
      } else if (!has_sum_) {
        return;
      }
      if (__builtin_add_overflow(count_, weight, &count_)) {
        has_sum_ = false;
        return;
      }
      const Decimal term = input.as_decimal();
      // Weight 1 tries the aligned addition first; when that declines, the checked path below does
      // the work.
      if (weight == 1 && add_aligned(term)) return;
      std::optional<Decimal> product = term;
      if (weight != 1) product = term.checked_mul(Decimal::from_u64(weight));
      std::optional<Decimal> s;
      if (product) s = sum_.checked_add(*product);
      // A failed product or addition drops the sum, and later decimals then return early.
      has_sum_ = s.has_value();
      if (s) sum_ = *s;
      return;
    }
    case Kind::NumberTextView:
    case Kind::NumberText:
    case Kind::UInt128:
      // These forms are counted but not added, so the sum is given up.
      count_ += weight;
      has_sum_ = false;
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
  return decimal_quotient(sum.sum(), Value::decimal(Decimal::from_u64(sum.count())));
}

}  // namespace oskel::value
