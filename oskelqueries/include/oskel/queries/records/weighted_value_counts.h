#pragma once

// Weighted value counts: the state a percentile keeps of its input. Every row gives a numeric
// value and a numeric weight; the weight is added to that value's count and to the total. Values
// are ordered and matched numerically, so 1.0 and 1 share one count (the first form met is
// kept). A value that is not a number, a weight that is not a whole number from 0 to 2^64 - 1,
// or an absent one, leaves the state unchanged. The sums wrap at 2^64.

#include <cstdint>
#include <map>
#include <span>
#include <utility>

#include "oskel/queries/linker/reductions.h"
#include "oskel/queries/records/row_stages.h"
#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/value/decimal.h"
#include "oskel/value/value/value.h"

namespace oskel::queries {

struct DecimalNumericLess {
  bool operator()(const value::Decimal& a, const value::Decimal& b) const {
    return a.compare(b) < 0;
  }
};

class WeightedValueCounts {
 public:
  using Counts = std::map<value::Decimal, std::uint64_t, DecimalNumericLess>;

  WeightedValueCounts(expr::CompiledExpression value, expr::CompiledExpression weight)
      : value_(std::move(value)), weight_(std::move(weight)) {}

  // `weighted_value_count_add`: one row's value and weight.
  void add(const EvaluationEnvironment& env, std::span<const Value> row);

  std::uint64_t total() const { return total_; }
  const Counts& counts() const { return counts_; }

 private:
  expr::CompiledExpression value_;
  expr::CompiledExpression weight_;
  std::uint64_t total_ = 0;
  Counts counts_;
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
