#pragma once

// Weighted value counts: the state a percentile keeps of its input, the percentile accumulator
// with its value and weight expressions. Every row gives a numeric value and a numeric weight;
// the weight is added to the total and to that value's count. Values are ordered and matched
// numerically, so 1.0 and 1 share one count (the first form met is kept). A value that is not a
// decimal, a weight that is not a whole decimal from 0 to 2^64 - 1, or an absent one, leaves the
// state unchanged. Weights come from the data: a sum past 2^64 - 1 makes the state overflowed,
// and its percentile absent.

#include <cstdint>
#include <map>
#include <span>
#include <utility>

#include "oskel/queries/linker/reductions.h"
#include "oskel/queries/records/row_stages.h"
#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/functions/reduction_accumulators.h"
#include "oskel/value/value/decimal.h"
#include "oskel/value/value/value.h"

namespace oskel::queries {

using value::DecimalNumericLess;

class WeightedValueCounts {
 public:
  using Counts = value::PercentileAccumulator::Counts;

  WeightedValueCounts(expr::CompiledExpression value, expr::CompiledExpression weight)
      : value_(std::move(value)), weight_(std::move(weight)) {}

  // `weighted_value_count_add`: one row's value and weight.
  void add(const EvaluationEnvironment& env, std::span<const Value> row);

  std::uint64_t total() const { return accumulator_.total(); }
  Counts counts() const { return accumulator_.counts(); }
  bool overflowed() const { return accumulator_.overflowed(); }
  value::PercentileAccumulator& accumulator() { return accumulator_; }

 private:
  expr::CompiledExpression value_;
  expr::CompiledExpression weight_;
  value::PercentileAccumulator accumulator_;
};

// `row_stage_project_to_accumulator`: the projected row goes to the weighted value counts.
struct ToAccumulator {
  static constexpr bool kChecks = true;
  WeightedValueCounts* counts;
  Result<RowAnswer> take(RecordTask& task, std::span<const Value> row) {
    counts->add(EvaluationEnvironment{task.now}, row);
    return RowAnswer::Continue;
  }
};

}  // namespace oskel::queries
