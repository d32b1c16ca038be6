/*
 * Builds the steps that yield a constant or call a built-in function of zero to three arguments.
 * make_builtin_call_step checks the argument count and picks the class for the implementation's
 * arity. When evaluated, a call step computes its arguments from left to right and passes them to
 * the function, but an absent argument ends the call at once and becomes the result.
 */
#include <memory>
#include <string>

#include "oskel/std/panic.h"
#include "oskel/value/functions/builtin_catalogue.h"

namespace oskel::value {
namespace {

// Keeps its own value and returns a fresh clone from each evaluation, so the step can be evaluated
// repeatedly.
class ConstantStep final : public StepObject {
 public:
  explicit ConstantStep(Value v) : value_(std::move(v)) {}
  Value evaluate(const ValueSlots&) const override { return value_.clone(); }
  std::unique_ptr<StepObject> clone() const override {
    return std::make_unique<ConstantStep>(value_.clone());
  }

 private:
  Value value_;
};

// Calls the function anew on each evaluation; the result is not cached.
class NullaryCall final : public StepObject {
 public:
  explicit NullaryCall(NullaryBuiltin f) : f_(f) {}
  Value evaluate(const ValueSlots&) const override { return f_(); }
  std::unique_ptr<StepObject> clone() const override { return std::make_unique<NullaryCall>(f_); }

 private:
  NullaryBuiltin f_;
};

// The function never receives an absent argument from this step, because absent is returned before
// the call. The binary and ternary steps keep the same rule.
class UnaryCall final : public StepObject {
 public:
  UnaryCall(UnaryBuiltin f, EvalStep a) : f_(f), a_(std::move(a)) {}
  Value evaluate(const ValueSlots& s) const override {
    Value a = a_.evaluate(s);
    if (a.is_absent()) return a;
    return f_(std::move(a));
  }
  std::unique_ptr<StepObject> clone() const override {
    return std::make_unique<UnaryCall>(f_, a_.clone());
  }

 private:
  UnaryBuiltin f_;
  EvalStep a_;
};

class BinaryCall final : public StepObject {
 public:
  BinaryCall(BinaryBuiltin f, EvalStep a, EvalStep b) : f_(f), a_(std::move(a)), b_(std::move(b)) {}
  Value evaluate(const ValueSlots& s) const override {
    Value a = a_.evaluate(s);
    // Returning here also means the second argument is not evaluated at all when the first is
    // absent.
    if (a.is_absent()) return a;
    Value b = b_.evaluate(s);
    if (b.is_absent()) return b;  // `a` is released on the way out
    return f_(std::move(a), std::move(b));
  }
  std::unique_ptr<StepObject> clone() const override {
    return std::make_unique<BinaryCall>(f_, a_.clone(), b_.clone());
  }

 private:
  BinaryBuiltin f_;
  EvalStep a_, b_;
};

// The first absent argument decides the result: if `b` is absent, `c` is not evaluated and `f_` is
// not called.
class TernaryCall final : public StepObject {
 public:
  TernaryCall(TernaryBuiltin f, EvalStep a, EvalStep b, EvalStep c)
      : f_(f), a_(std::move(a)), b_(std::move(b)), c_(std::move(c)) {}
  Value evaluate(const ValueSlots& s) const override {
    Value a = a_.evaluate(s);
    if (a.is_absent()) return a;
    Value b = b_.evaluate(s);
    if (b.is_absent()) return b;
    Value c = c_.evaluate(s);
    if (c.is_absent()) return c;
    return f_(std::move(a), std::move(b), std::move(c));
  }
  std::unique_ptr<StepObject> clone() const override {
    return std::make_unique<TernaryCall>(f_, a_.clone(), b_.clone(), c_.clone());
  }

 private:
  TernaryBuiltin f_;
  EvalStep a_, b_, c_;
};

}  // namespace

EvalStep constant_step(Value constant) { return make_step<ConstantStep>(std::move(constant)); }

EvalStep make_builtin_call_step(const BuiltinImplementation& implementation,
                                std::vector<EvalStep> arguments) {
  // Must precede the switch, which indexes `arguments` without further checks. A mismatch is
  // treated as a programming error and panics instead of yielding absent.
  if (arguments.size() != builtin_arity(implementation)) {
    panic("built-in call with " + std::to_string(arguments.size()) + " arguments for arity " +
          std::to_string(builtin_arity(implementation)));
  }
  // The variant's alternatives are ordered by arity, so the index equals the number of arguments.
  // Reordering them, or adding one, requires changing these cases too; the default branch expects
  // index 3, and std::get throws for any other.
  switch (implementation.index()) {
    case 0: return make_step<NullaryCall>(std::get<0>(implementation));
    case 1: return make_step<UnaryCall>(std::get<1>(implementation), std::move(arguments[0]));
    case 2:
      return make_step<BinaryCall>(std::get<2>(implementation), std::move(arguments[0]),
                                   std::move(arguments[1]));
    default:
      return make_step<TernaryCall>(std::get<3>(implementation), std::move(arguments[0]),
                                    std::move(arguments[1]), std::move(arguments[2]));
  }
}

}  // namespace oskel::value
