#pragma once

// The accumulator of the short-circuiting `all` and `any`: a boolean outcome, absent until the
// first boolean value arrives. `all` is decided by false, `any` by true; once decided the outcome
// no longer changes.

#include <optional>

#include "oskel/value/functions/reduction_accumulators.h"
#include "oskel/value/value/value.h"

namespace oskel::columns {

class ShortCircuitAccumulator {
 public:
  enum class Operation { All, Any };

  explicit ShortCircuitAccumulator(Operation operation)
      : operation_(operation),
        acc_(operation == Operation::Any ? value::AllAnyAccumulator::any()
                                         : value::AllAnyAccumulator::all()) {}

  Operation operation() const { return operation_; }
  std::optional<bool> outcome() const {
    if (acc_.outcome == value::AllAnyAccumulator::kUndecided) return std::nullopt;
    return acc_.outcome == 1;
  }
  bool decided() const { return acc_.decided(); }
  bool deciding_value() const { return acc_.deciding; }
  value::Value finish() const { return acc_.finish(); }

 private:
  friend bool short_circuit_accumulate(ShortCircuitAccumulator&, const value::Value&);
  Operation operation_;
  value::AllAnyAccumulator acc_;
};

// Answers whether the accumulator already held its deciding value before this value; while
// undecided, a boolean value becomes the outcome and other values change nothing.
inline bool short_circuit_accumulate(ShortCircuitAccumulator& acc, const value::Value& v) {
  if (acc.decided()) return true;
  acc.acc_.add(v);
  return false;
}

}  // namespace oskel::columns
