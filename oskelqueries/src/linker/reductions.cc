/*
 * Turns compiled reductions into running ones: the argument count is checked, an empty accumulator
 * is chosen by kind, and arguments and accumulator are held together behind the boxed interface.
 * Rows reach the accumulator through std::visit, so one class serves the different kinds. Callers
 * feed rows through update, or through update_and_report to learn when the input may end early,
 * and take the result last.
 */
#include "oskel/queries/linker/reductions.h"

#include <string>
#include <type_traits>
#include <utility>

#include "oskel/queries/exec/execution_error.h"
#include "oskel/value/value/decimal.h"

namespace oskel::queries {

namespace {

using value::Value;
using Boxed = std::unique_ptr<value::BoxedReduction<EvaluationEnvironment>>;

// Built by push_back because an initializer list would copy the expression instead of moving it.
std::vector<expr::CompiledExpression> one(expr::CompiledExpression argument) {
  std::vector<expr::CompiledExpression> out;
  out.push_back(std::move(argument));
  return out;
}

Error unsupported(std::string what) { return ExecutionError::unsupported(what).to_error(); }

}  // namespace

// Refuses a wrong argument count before choosing an accumulator: a percentile takes two or three
// arguments, every other kind exactly one, so even a count without an argument fails.
Result<value::Accumulator> empty_accumulator(const CompiledReduction& reduction) {
  using K = ReductionOperation::Kind;
  const ReductionOperation& operation = reduction.operation;
  const K kind = operation.kind();
  const bool fits = kind == K::Percentile
                        ? reduction.arguments.size() == 2 || reduction.arguments.size() == 3
                        : reduction.arguments.size() == 1;
  if (!fits) {
    // The kind alone would not tell first, all and any apart, so the error names the operation.
    const std::string name =
        kind == K::ShortCircuiting
            ? std::string(short_circuiting_operation_name(operation.operation()))
            : std::string(reduction_kind_name(kind));
    return fail(unsupported("a " + name + " reduction of " +
                            std::to_string(reduction.arguments.size()) + " arguments"));
  }
  switch (kind) {
    case K::Count: return value::Accumulator(value::CountAccumulator{});
    case K::CountDistinct: return value::Accumulator(value::CountDistinctAccumulator{});
    case K::KivCountDistinct: return value::Accumulator(value::KivCountDistinctAccumulator{});
    case K::Sum: return value::Accumulator(value::SumAccumulator{});
    case K::Mean: return value::Accumulator(value::MeanAccumulator{});
    case K::Min: return value::Accumulator(value::MinMaxAccumulator::min());
    case K::Max: return value::Accumulator(value::MinMaxAccumulator::max());
    case K::Percentile: return value::Accumulator(value::PercentileAccumulator{});
    case K::Last: return value::Accumulator(value::LastAccumulator{});
    case K::ShortCircuiting: break;
  }
  switch (operation.operation()) {
    case ShortCircuitingOperation::First: return value::Accumulator(value::FirstAccumulator{});
    case ShortCircuitingOperation::All: return value::Accumulator(value::AllAnyAccumulator::all());
    case ShortCircuitingOperation::Any: return value::Accumulator(value::AllAnyAccumulator::any());
  }
  return value::Accumulator(value::CountAccumulator{});
}

void AccumulatorReduction::update(const EvaluationEnvironment& env, std::span<const Value> row) {
  std::visit([&](auto& acc) { accumulate_row(acc, arguments_, env, row); }, accumulator_);
}

// Asks before applying, so the answer covers the rows before this one. If the second row settles
// the accumulator, its call still returns false; the third call returns true and leaves its row
// out. A caller with several reductions can therefore keep feeding the decided ones while others
// are open.
bool AccumulatorReduction::update_and_report(const EvaluationEnvironment& env,
                                             std::span<const Value> row) {
  const bool decided =
      std::visit([](const auto& acc) { return accumulator_decided(acc); }, accumulator_);
  if (!decided) update(env, row);
  return decided;
}

Value AccumulatorReduction::finish(const EvaluationEnvironment& env) {
  return std::visit([&](auto& acc) { return finish_accumulator(acc, arguments_, env); },
                    accumulator_);
}

// The clone gets its own argument expressions and continues from the accumulator's present state,
// not from an empty one.
Boxed AccumulatorReduction::boxed_clone() const {
  std::vector<expr::CompiledExpression> arguments;
  arguments.reserve(arguments_.size());
  for (const auto& a : arguments_) arguments.push_back(a.clone());
  return std::make_unique<AccumulatorReduction>(std::move(arguments),
                                                value::clone_accumulator(accumulator_));
}

CountReduction::CountReduction(expr::CompiledExpression argument)
    : AccumulatorReduction(one(std::move(argument)), value::CountAccumulator{}) {}
SumReduction::SumReduction(expr::CompiledExpression argument, bool mean)
    : AccumulatorReduction(one(std::move(argument)),
                           mean ? value::Accumulator(value::MeanAccumulator{})
                                : value::Accumulator(value::SumAccumulator{})) {}
FirstReduction::FirstReduction(expr::CompiledExpression argument)
    : AccumulatorReduction(one(std::move(argument)), value::FirstAccumulator{}) {}
// A true `deciding` selects any, a false one all.
AllAnyReduction::AllAnyReduction(expr::CompiledExpression argument, bool deciding)
    : AccumulatorReduction(one(std::move(argument)), deciding ? value::AllAnyAccumulator::any()
                                                              : value::AllAnyAccumulator::all()) {}

Result<std::vector<BoxedRowReduction>> build_reductions(std::vector<CompiledReduction> reductions) {
  std::vector<BoxedRowReduction> out;
  out.reserve(reductions.size());
  for (CompiledReduction& r : reductions) {
    // Must come before the arguments are moved out, since it counts them. The first reduction
    // refused fails the whole build and drops those already made.
    value::Accumulator acc = OSKEL_TRY(empty_accumulator(r));
    out.push_back(std::make_unique<AccumulatorReduction>(std::move(r.arguments), std::move(acc)));
  }
  return out;
}

}  // namespace oskel::queries
