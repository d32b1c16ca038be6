#pragma once

// The running sum of the adding reductions (sum, mean): only decimals take part in arithmetic;
// any other number form, or an overflow, makes the sum absent for the rest of the accumulation.

#include <cstdint>
#include <utility>

#include "oskel/value/value/decimal.h"
#include "oskel/value/value/value.h"

namespace oskel::value {

class NumericSum {
 public:
  NumericSum() = default;

  // Adds one input value (taken over). Never fails.
  void add(Value input) {
    // A held sum has counted a row already, so the count can only overflow at its top.
    if (input.is_decimal() && has_sum_ && count_ != UINT64_MAX && add_aligned(input.as_decimal())) {
      ++count_;
      return;
    }
    add_weighted(std::move(input), 1);
  }
  // Adds an input value held by `weight` (at least 1) rows at once: the count grows by the
  // weight and the sum by value × weight; an overflow of either makes the sum absent.
  void add_weighted(Value input, uint64_t weight);

  // The sum (absent when no decimal was added, after another number form, or after overflow).
  Value sum() const { return has_sum_ ? Value::decimal(sum_) : Value::absent(); }
  Value take_sum() {
    Value out = sum();
    has_sum_ = false;
    return out;
  }
  uint64_t count() const { return count_; }
  NumericSum clone() const { return *this; }

 private:
  // The common case of one more row: a term of the held sum's scale and sign added to its
  // coefficient directly; false (nothing changed) when the general addition must decide.
  bool add_aligned(const Decimal& term) {
    if (sum_.scale() != term.scale() || sum_.negative() != term.negative()) return false;
    // Both coefficients are below 2^96, so their sum fits 128 bits; below the limit it is the
    // exact sum at the common scale, which is what the general addition gives there too.
    const u128 c = sum_.coefficient() + term.coefficient();
    if (c >= Decimal::kCoefficientLimit) return false;
    if (c <= UINT64_MAX) {
      sum_ = Decimal::from_u64_parts(static_cast<uint64_t>(c), sum_.scale(), sum_.negative());
    } else {
      sum_ = *Decimal::from_parts(c, sum_.scale(), sum_.negative());
    }
    return true;
  }

  // The running sum is held as a bare decimal, made a value only when asked for: a row's
  // addition then touches no value.
  Decimal sum_;
  bool has_sum_ = false;
  uint64_t count_ = 0;
};

// The checked quotient of two decimals; absent when either is not a decimal, on division by
// zero and on overflow. Both operands are consumed.
Value decimal_quotient(Value dividend, Value divisor);

// The mean of a sum: the quotient of the sum by the count made a decimal (scale 0).
Value numeric_mean(const NumericSum& sum);

}  // namespace oskel::value
