#pragma once

// The evaluation steps that read parameters and members: a parameter's value slot as a view, a
// member of a parameter's object, a member of any computed object, and the fused steps that
// compare a parameter's member with a constant (`this.Level = 'Error'`) straight from the slot,
// without building an intermediate value. None fails: a missing or empty slot, a value that is
// not an object and a missing member all give the absent value.

#include <cstddef>
#include <string>

#include "oskel/value/functions/eval_step.h"

namespace oskel::value {

// The slot's value as a view (ValueSlots::get_view).
EvalStep parameter_view_step(size_t slot);
// A deep copy of the slot's value (Value::clone); absent for a missing or empty slot.
EvalStep parameter_clone_step(size_t slot);
// A view of member `name` of the slot's object.
EvalStep member_of_parameter_step(std::string name, size_t slot);
// Member `name` of the object the inner step computes: a view from an object view; from an owned
// object the member's own value moved out, the rest released at once.
EvalStep member_of_value_step(std::string name, EvalStep inner);
// Whether member `name` of the slot's object equals the constant (Value::eq); absent, not false,
// when the slot is empty, not an object or lacks the member.
EvalStep member_equals_constant_step(Value constant, size_t slot, std::string name);
// The same negated; absent stays absent.
EvalStep member_differs_from_constant_step(Value constant, size_t slot, std::string name);
// True unless the argument is the boolean true (undefined and every other kind give true).
EvalStep negation_step(EvalStep argument);

}  // namespace oskel::value
