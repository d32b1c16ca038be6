#pragma once

// The boxed reductions a record row stage updates: each holds its compiled argument and its
// state, and its result is taken once after the last update.
//
// - count: rows whose argument is present (null counts), as a decimal;
// - count distinct: distinct argument values, as a decimal; the flattened form counts the
//   elements of an array argument one by one;
// - sum: the decimal sum, absent when nothing was added or another number form was met; the
//   result is taken out, so a second result is absent;

#include <cstdint>
#include <memory>
#include <span>

#include "oskel/queries/records/count_distinct.h"
#include "oskel/queries/linker/reductions.h"
#include "oskel/queries/records/record_row.h"
#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/functions/group_update.h"
#include "oskel/value/functions/numeric_sum.h"

namespace oskel::queries {

// The reductions share the linker's boxed interface; `count`, `sum`, `all`, `any` and `first` are
// the linker's.
using RecordReduction = LinkedReduction;
using ReportingReduction = LinkedReduction;

class CountDistinctReduction final : public RecordReduction {
 public:
  // `flatten`: the `kiv_count_distinct` form.
  CountDistinctReduction(expr::CompiledExpression argument, bool flatten)
      : argument_(std::move(argument)), flatten_(flatten) {}
  void update(const EvaluationEnvironment& env, std::span<const Value> row) override;
  Value result() override;
  std::unique_ptr<value::BoxedReduction<EvaluationEnvironment>> boxed_clone() const override {
    return std::make_unique<CountDistinctReduction>(argument_.clone(), flatten_);
  }

 private:
  expr::CompiledExpression argument_;
  bool flatten_;
  DistinctCountState state_;
};

}  // namespace oskel::queries
