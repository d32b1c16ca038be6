#pragma once

// The accumulator of the short-circuiting `all` and `any`: a boolean outcome, absent until the
// first boolean value arrives. `all` is decided by false, `any` by true; once decided the outcome
// no longer changes.

#include <optional>

#include "oskel/value/value/value.h"

namespace oskel::columns {

class ShortCircuitAccumulator {
 public:
  enum class Operation { All, Any };

  explicit ShortCircuitAccumulator(Operation operation) : operation_(operation) {}

  Operation operation() const { return operation_; }
  std::optional<bool> outcome() const { return outcome_; }
  bool decided() const { return outcome_ == deciding_value(); }
  bool deciding_value() const { return operation_ == Operation::Any; }

 private:
  friend bool short_circuit_accumulate(ShortCircuitAccumulator&, const value::Value&);
  Operation operation_;
  std::optional<bool> outcome_;
};

// Answers whether the accumulator already held its deciding value before this value; while
// undecided, a boolean value becomes the outcome and other values change nothing.
inline bool short_circuit_accumulate(ShortCircuitAccumulator& acc, const value::Value& v) {
  if (acc.decided()) return true;
  if (v.is_bool()) acc.outcome_ = v.as_bool();
  return false;
}

}  // namespace oskel::columns
