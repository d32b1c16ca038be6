/*
 * Implements the evaluation steps that read parameters and their members, compare a member with a
 * constant, or negate a result. Each step is an immutable StepObject that evaluates against the
 * ValueSlots it is handed, and the factory functions at the end wrap the classes into EvalStep.
 * Steps hold slot numbers, not values, so one step can be evaluated against different slots.
 * Cloning a step also clones the constant or inner step it owns.
 */
#include "oskel/value/functions/access_steps.h"

#include "oskel/value/value/members.h"

namespace oskel::value {
namespace {

class ParameterView final : public StepObject {
 public:
  explicit ParameterView(size_t slot) : slot_(slot) {}
  Value evaluate(const ValueSlots& s) const override { return s.get_view(slot_); }
  std::unique_ptr<StepObject> clone() const override {
    return std::make_unique<ParameterView>(slot_);
  }

 private:
  size_t slot_;
};

// Hands out a clone of the slot's value, where ParameterView returns what get_view gives for the
// slot.
class ParameterClone final : public StepObject {
 public:
  explicit ParameterClone(size_t slot) : slot_(slot) {}
  Value evaluate(const ValueSlots& s) const override {
    // The slot array is indexed directly below, so a slot beyond its end has to be answered here,
    // with absent.
    if (slot_ >= s.size()) return Value::absent();
    return s.slots()[slot_].clone();
  }
  std::unique_ptr<StepObject> clone() const override {
    return std::make_unique<ParameterClone>(slot_);
  }

 private:
  size_t slot_;
};

class MemberOfParameter final : public StepObject {
 public:
  MemberOfParameter(std::string name, size_t slot) : name_(std::move(name)), slot_(slot) {}
  Value evaluate(const ValueSlots& s) const override {
    return take_member(s.get_view(slot_), name_);
  }
  std::unique_ptr<StepObject> clone() const override {
    return std::make_unique<MemberOfParameter>(name_, slot_);
  }

 private:
  std::string name_;
  size_t slot_;
};

// Evaluates the inner step first and then takes the member from its result. Nesting these steps
// follows a path: for `a.b.c` the outer step holds "c" and its inner step yields `a.b`.
class MemberOfValue final : public StepObject {
 public:
  MemberOfValue(std::string name, EvalStep inner)
      : name_(std::move(name)), inner_(std::move(inner)) {}
  Value evaluate(const ValueSlots& s) const override {
    return take_member(inner_.evaluate(s), name_);
  }
  std::unique_ptr<StepObject> clone() const override {
    return std::make_unique<MemberOfValue>(name_, inner_.clone());
  }

 private:
  std::string name_;
  EvalStep inner_;
};

// Compares the member where it lies, without cloning the object or the member. One template serves
// both comparisons: the result of eq is matched against kEqual, so unequal values give false for
// the equals form and true for the differs form.
template <bool kEqual>
class MemberComparedWithConstant final : public StepObject {
 public:
  MemberComparedWithConstant(Value constant, size_t slot, std::string name)
      : constant_(std::move(constant)), slot_(slot), name_(std::move(name)) {}
  Value evaluate(const ValueSlots& s) const override {
    if (slot_ >= s.size()) return Value::absent();
    const Value& object = s.slots()[slot_];
    if (!object.is_object()) return Value::absent();
    const Value* member = member_value(object.as_members(), name_);
    // A missing member gives absent in both forms, so "differs" is not true merely because the
    // member does not exist. A slot out of range or a value that is no object is treated alike.
    if (member == nullptr) return Value::absent();
    return Value::boolean(Value::eq(*member, constant_) == kEqual);
  }
  std::unique_ptr<StepObject> clone() const override {
    return std::make_unique<MemberComparedWithConstant>(constant_.clone(), slot_, name_);
  }

 private:
  Value constant_;
  size_t slot_;
  std::string name_;
};

// Only boolean true negates to false. Everything else, absent included, gives true, so absence
// does not carry through this step as it does through the comparisons above. The is_bool test also
// keeps as_bool from being called on other types.
class Negation final : public StepObject {
 public:
  explicit Negation(EvalStep argument) : argument_(std::move(argument)) {}
  Value evaluate(const ValueSlots& s) const override {
    Value v = argument_.evaluate(s);
    return Value::boolean(!(v.is_bool() && v.as_bool()));
  }
  std::unique_ptr<StepObject> clone() const override {
    return std::make_unique<Negation>(argument_.clone());
  }

 private:
  EvalStep argument_;
};

}  // namespace

EvalStep parameter_view_step(size_t slot) { return make_step<ParameterView>(slot); }
EvalStep parameter_clone_step(size_t slot) { return make_step<ParameterClone>(slot); }
EvalStep member_of_parameter_step(std::string name, size_t slot) {
  return make_step<MemberOfParameter>(std::move(name), slot);
}
EvalStep member_of_value_step(std::string name, EvalStep inner) {
  return make_step<MemberOfValue>(std::move(name), std::move(inner));
}
EvalStep member_equals_constant_step(Value constant, size_t slot, std::string name) {
  return make_step<MemberComparedWithConstant<true>>(std::move(constant), slot, std::move(name));
}
EvalStep member_differs_from_constant_step(Value constant, size_t slot, std::string name) {
  return make_step<MemberComparedWithConstant<false>>(std::move(constant), slot, std::move(name));
}
EvalStep negation_step(EvalStep argument) { return make_step<Negation>(std::move(argument)); }

}  // namespace oskel::value
