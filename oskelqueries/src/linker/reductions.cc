#include "oskel/queries/linker/reductions.h"

#include <string>
#include <utility>

#include "oskel/queries/exec/execution_error.h"
#include "oskel/value/functions/numeric_sum.h"
#include "oskel/value/value/decimal.h"

namespace oskel::queries {

namespace {

using value::Value;
using Boxed = std::unique_ptr<value::BoxedReduction<EvaluationEnvironment>>;

// The least (or greatest) present argument in value order, owned.
class MinMaxReduction final : public LinkedReduction {
 public:
  MinMaxReduction(expr::CompiledExpression argument, bool max)
      : argument_(std::move(argument)), max_(max) {}
  void update(const EvaluationEnvironment& env, std::span<const Value> row) override {
    Value v = argument_.evaluate(env.now, row);
    if (v.is_absent()) return;
    if (held_.is_present()) {
      const auto order = Value::compare(v, held_);
      if (max_ ? !(order > 0) : !(order < 0)) return;
    }
    held_ = std::move(v).into_owned_tree();
  }
  Value result() override { return std::exchange(held_, Value::absent()); }
  Boxed boxed_clone() const override {
    return std::make_unique<MinMaxReduction>(argument_.clone(), max_);
  }

 private:
  expr::CompiledExpression argument_;
  bool max_;
  Value held_ = Value::absent();
};

// The last present argument, owned.
class LastReduction final : public LinkedReduction {
 public:
  explicit LastReduction(expr::CompiledExpression argument) : argument_(std::move(argument)) {}
  void update(const EvaluationEnvironment& env, std::span<const Value> row) override {
    Value v = argument_.evaluate(env.now, row);
    if (v.is_present()) held_ = std::move(v).into_owned_tree();
  }
  Value result() override { return std::exchange(held_, Value::absent()); }
  Boxed boxed_clone() const override { return std::make_unique<LastReduction>(argument_.clone()); }

 private:
  expr::CompiledExpression argument_;
  Value held_ = Value::absent();
};

Error unsupported(std::string what) { return ExecutionError::unsupported(what).to_error(); }

}  // namespace

void CountReduction::update(const EvaluationEnvironment& env, std::span<const Value> row) {
  if (argument_.evaluate(env.now, row).is_present()) ++count_;
}
Value CountReduction::result() { return Value::decimal(value::Decimal::from_u64(count_)); }

void SumReduction::update(const EvaluationEnvironment& env, std::span<const Value> row) {
  sum_.add(argument_.evaluate(env.now, row));
}
Value SumReduction::result() {
  if (mean_) {
    Value mean = sum_.count() == 0 ? Value::absent() : value::numeric_mean(sum_);
    sum_ = value::NumericSum();
    return mean;
  }
  return sum_.take_sum();
}

void FirstReduction::update(const EvaluationEnvironment& env, std::span<const Value> row) {
  if (held_.is_present()) return;
  Value v = argument_.evaluate(env.now, row);
  if (v.is_present()) held_ = std::move(v).into_owned_tree();
}

bool FirstReduction::update_and_report(const EvaluationEnvironment& env,
                                       std::span<const Value> row) {
  // Once decided nothing is evaluated again.
  if (held_.is_present()) return true;
  update(env, row);
  return false;
}

Boxed FirstReduction::boxed_clone() const {
  return std::make_unique<FirstReduction>(argument_.clone());
}

void AllAnyReduction::update(const EvaluationEnvironment& env, std::span<const Value> row) {
  Value v = argument_.evaluate(env.now, row);
  if (outcome_ != static_cast<uint8_t>(deciding_) && v.is_bool()) outcome_ = v.as_bool() ? 1 : 0;
}

bool AllAnyReduction::update_and_report(const EvaluationEnvironment& env,
                                        std::span<const Value> row) {
  const bool decided = outcome_ == static_cast<uint8_t>(deciding_);
  update(env, row);
  return decided;
}

Value AllAnyReduction::result() {
  if (outcome_ == kUnseen) return Value::absent();
  return Value::boolean(outcome_ == 1);
}

Boxed AllAnyReduction::boxed_clone() const {
  auto copy = std::make_unique<AllAnyReduction>(argument_.clone(), deciding_);
  copy->outcome_ = outcome_;
  return copy;
}

Result<std::vector<BoxedRowReduction>> build_reductions(std::vector<CompiledReduction> reductions) {
  using K = ReductionOperation::Kind;
  std::vector<BoxedRowReduction> out;
  out.reserve(reductions.size());
  for (CompiledReduction& r : reductions) {
    const K kind = r.operation.kind();
    std::string name = kind == K::ShortCircuiting
                           ? std::string(short_circuiting_operation_name(r.operation.operation()))
                           : std::string(reduction_kind_name(kind));
    if (r.arguments.size() != 1) {
      return fail(unsupported("a " + name + " reduction of " + std::to_string(r.arguments.size()) +
                              " arguments"));
    }
    expr::CompiledExpression arg = std::move(r.arguments[0]);
    switch (kind) {
      case K::Count: out.push_back(std::make_unique<CountReduction>(std::move(arg))); break;
      case K::Sum: out.push_back(std::make_unique<SumReduction>(std::move(arg), false)); break;
      case K::Mean: out.push_back(std::make_unique<SumReduction>(std::move(arg), true)); break;
      case K::Min: out.push_back(std::make_unique<MinMaxReduction>(std::move(arg), false)); break;
      case K::Max: out.push_back(std::make_unique<MinMaxReduction>(std::move(arg), true)); break;
      case K::Last: out.push_back(std::make_unique<LastReduction>(std::move(arg))); break;
      case K::ShortCircuiting:
        switch (r.operation.operation()) {
          case ShortCircuitingOperation::First:
            out.push_back(std::make_unique<FirstReduction>(std::move(arg)));
            break;
          case ShortCircuitingOperation::All:
            out.push_back(std::make_unique<AllAnyReduction>(std::move(arg), false));
            break;
          case ShortCircuitingOperation::Any:
            out.push_back(std::make_unique<AllAnyReduction>(std::move(arg), true));
            break;
        }
        break;
      default: return fail(unsupported("the " + name + " reduction"));
    }
  }
  return out;
}

}  // namespace oskel::queries
