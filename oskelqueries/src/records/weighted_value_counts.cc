/*
 * Evaluates a value expression per row and feeds decimal results, with their weight, to the
 * accumulator.
 */
#include "oskel/queries/records/weighted_value_counts.h"

namespace oskel::queries {

namespace {

Value evaluate(const expr::CompiledExpression& e, const EvaluationEnvironment& env,
               std::span<const Value> row) {
  return e.evaluate(e.now_slot() ? env.now : std::nullopt, row);
}

}  // namespace

void WeightedValueCounts::add(const EvaluationEnvironment& env, std::span<const Value> row) {
  const Value v = evaluate(value_, env, row);
  // The weight expression is not evaluated for a row skipped here.
  if (!v.is_decimal()) return;
  accumulator_.add(v, evaluate(weight_, env, row));
}

}  // namespace oskel::queries
