#pragma once

// The running sum of the adding reductions (sum, mean): only decimals take part in arithmetic;
// any other number form, or an overflow, makes the sum absent for the rest of the accumulation.

#include <cstdint>

#include "oskel/value/value/value.h"

namespace oskel::value {

class NumericSum {
 public:
  NumericSum() : sum_(Value::absent()) {}

  // Adds one input value (taken over). Never fails.
  void add(Value input) { add_weighted(std::move(input), 1); }
  // Adds an input value held by `weight` (at least 1) rows at once: the count grows by the
  // weight and the sum by value × weight; an overflow of either makes the sum absent.
  void add_weighted(Value input, uint64_t weight);

  // The sum (absent when no decimal was added, after another number form, or after overflow).
  const Value& sum() const { return sum_; }
  Value take_sum() { return std::exchange(sum_, Value::absent()); }
  uint64_t count() const { return count_; }
  NumericSum clone() const {
    NumericSum copy;
    copy.sum_ = sum_.clone();
    copy.count_ = count_;
    return copy;
  }

 private:
  // The common case of one more row: a term of the held sum's scale and sign added to its
  // coefficient directly; false (nothing changed) when the general addition must decide.
  bool add_aligned(const Decimal& term);

  Value sum_;
  uint64_t count_ = 0;
};

// The checked quotient of two decimals; absent when either is not a decimal, on division by
// zero and on overflow. Both operands are consumed.
Value decimal_quotient(Value dividend, Value divisor);

// The mean of a sum: the quotient of the sum by the count made a decimal (scale 0).
Value numeric_mean(const NumericSum& sum);

}  // namespace oskel::value
