#pragma once

// The reductions of the reducer operators, each behind one boxed interface: updated with every
// row the reducer receives and asked for its result once, after the last row. The
// short-circuiting ones (`first`, `all`, `any`) also tell whether they were decided before a row,
// so that their reducer can end its input early.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "oskel/queries/linker/compiled_block.h"
#include "oskel/std/error.h"
#include "oskel/value/functions/group_update.h"
#include "oskel/value/functions/numeric_sum.h"
#include "oskel/value/functions/reduction_accumulators.h"
#include "oskel/value/json/dataframe.h"
#include "oskel/value/value/decimal.h"
#include "oskel/value/value/value.h"

namespace oskel::queries {

// What a reduction's argument is evaluated with besides the row: the query's fixed time.
struct EvaluationEnvironment {
  std::optional<uint64_t> now;
};

class LinkedReduction : public value::BoxedReduction<EvaluationEnvironment> {
 public:
  // Whether the reduction was decided before this row, then the update. Only the
  // short-circuiting reductions are ever decided.
  virtual bool update_and_report(const EvaluationEnvironment& env,
                                 std::span<const value::Value> row) {
    update(env, row);
    return false;
  }
};

using BoxedRowReduction = std::unique_ptr<LinkedReduction>;

// The empty accumulator of a compiled reduction's kind. Every kind takes exactly one argument,
// but `percentile`, which takes its value, its percentile and optionally its weight (1 when left
// out); another number of arguments is refused.
Result<value::Accumulator> empty_accumulator(const CompiledReduction& reduction);

// One boxed reduction per compiled reduction, in order, each in its empty state.
Result<std::vector<BoxedRowReduction>> build_reductions(std::vector<CompiledReduction> reductions);

// How one accumulator kind takes a row and finishes, over its argument expressions: shared by the
// boxed reductions and the reducers specialised to a single reduction.
template <class Acc>
inline constexpr bool kShortCircuiting =
    std::is_same_v<Acc, value::FirstAccumulator> || std::is_same_v<Acc, value::AllAnyAccumulator>;

// Whether no row can change the result any more (only the short-circuiting kinds are decided).
template <class Acc>
bool accumulator_decided(const Acc& acc) {
  if constexpr (kShortCircuiting<Acc>) {
    return acc.decided();
  } else {
    return false;
  }
}

template <class Acc>
void accumulate_row(Acc& acc, std::span<const expr::CompiledExpression> arguments,
                    const EvaluationEnvironment& env, std::span<const value::Value> row) {
  if constexpr (std::is_same_v<Acc, value::PercentileAccumulator>) {
    if (arguments.size() > 2) {
      acc.add(arguments[0].evaluate(env.now, row), arguments[2].evaluate(env.now, row));
    } else {
      acc.add_unit(arguments[0].evaluate(env.now, row));
    }
  } else if constexpr (kShortCircuiting<Acc>) {
    if (acc.wants_value()) acc.add(arguments[0].evaluate(env.now, row));
  } else {
    acc.add(arguments[0].evaluate(env.now, row));
  }
}

// One row into a single reduction: a decided accumulator takes nothing more, and with `stops`
// (a short-circuiting reducer) its input ends at that row, which is not applied.
template <class Acc>
value::RowAnswer reduce_row(Acc& acc, std::span<const expr::CompiledExpression> arguments,
                            const EvaluationEnvironment& env, std::span<const value::Value> row,
                            bool stops) {
  if (accumulator_decided(acc)) return stops ? value::RowAnswer::Stop : value::RowAnswer::Continue;
  accumulate_row(acc, arguments, env, row);
  return value::RowAnswer::Continue;
}

// The percentile's percentile is evaluated here, once, over no row.
template <class Acc>
value::Value finish_accumulator(Acc& acc, std::span<const expr::CompiledExpression> arguments,
                                const EvaluationEnvironment& env) {
  if constexpr (std::is_same_v<Acc, value::PercentileAccumulator>) {
    return acc.finish(arguments[1].evaluate_without_row(env.now));
  } else {
    return acc.finish();
  }
}

// A reduction of any kind: its compiled arguments and its kind's accumulator. The arguments are
// evaluated over every row (the percentile's percentile once, over no row, when it finishes); a
// `first` that holds a value, and a decided `all`/`any`, evaluate nothing more.
class AccumulatorReduction : public LinkedReduction {
 public:
  AccumulatorReduction(std::vector<expr::CompiledExpression> arguments, value::Accumulator acc)
      : arguments_(std::move(arguments)), accumulator_(std::move(acc)) {}
  void update(const EvaluationEnvironment& env, std::span<const value::Value> row) override;
  bool update_and_report(const EvaluationEnvironment& env,
                         std::span<const value::Value> row) override;
  value::Value result() override { return finish(EvaluationEnvironment{}); }
  value::Value finish(const EvaluationEnvironment& env);
  // A copy of the arguments and of the current state.
  std::unique_ptr<value::BoxedReduction<EvaluationEnvironment>> boxed_clone() const override;

  const value::Accumulator& accumulator() const { return accumulator_; }

 private:
  std::vector<expr::CompiledExpression> arguments_;
  value::Accumulator accumulator_;
};

struct CountReduction final : AccumulatorReduction {
  explicit CountReduction(expr::CompiledExpression argument);
};
// `sum`, or with `mean` the mean.
struct SumReduction final : AccumulatorReduction {
  explicit SumReduction(expr::CompiledExpression argument, bool mean = false);
};
struct FirstReduction final : AccumulatorReduction {
  explicit FirstReduction(expr::CompiledExpression argument);
};
// `all` (deciding false) or `any` (deciding true).
struct AllAnyReduction final : AccumulatorReduction {
  AllAnyReduction(expr::CompiledExpression argument, bool deciding);
};

}  // namespace oskel::queries
