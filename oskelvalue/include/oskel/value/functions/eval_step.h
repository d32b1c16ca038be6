#pragma once

// One step of a compiled expression: either a plain function of the value slots or a boxed step
// object with its own fields. Evaluating a step yields one value, the absent value standing for
// undefined. Steps are immutable once built; any number of evaluations may run at once over
// different slot vectors, and a step is copied for another evaluator by `clone` (a plain function
// is copied, a boxed step clones itself and, through the same operation, its argument steps).

#include <memory>
#include <utility>

#include "oskel/value/value/value.h"
#include "oskel/value/value/value_slots.h"

namespace oskel::value {

class StepObject {
 public:
  virtual ~StepObject() = default;
  virtual Value evaluate(const ValueSlots& slots) const = 0;
  virtual std::unique_ptr<StepObject> clone() const = 0;
};

class EvalStep {
 public:
  using Plain = Value (*)(const ValueSlots&);

  EvalStep(Plain plain) : plain_(plain) {}  // NOLINT: a plain function is a step
  EvalStep(std::unique_ptr<StepObject> boxed) : boxed_(std::move(boxed)) {}  // NOLINT
  EvalStep(EvalStep&&) noexcept = default;
  EvalStep& operator=(EvalStep&&) noexcept = default;

  Value evaluate(const ValueSlots& slots) const {
    return plain_ != nullptr ? plain_(slots) : boxed_->evaluate(slots);
  }
  EvalStep clone() const {
    if (plain_ != nullptr) return EvalStep(plain_);
    return EvalStep(boxed_->clone());
  }

 private:
  Plain plain_ = nullptr;
  std::unique_ptr<StepObject> boxed_;
};

template <class Step, class... Args>
EvalStep make_step(Args&&... args) {
  return EvalStep(std::unique_ptr<StepObject>(std::make_unique<Step>(std::forward<Args>(args)...)));
}

// A step that yields a deep copy of a constant.
EvalStep constant_step(Value constant);

}  // namespace oskel::value
