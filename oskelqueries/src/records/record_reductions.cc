#include "oskel/queries/records/record_reductions.h"

#include "oskel/value/value/decimal.h"

namespace oskel::queries {

namespace {
Value count_value(std::uint64_t n) { return Value::decimal(value::Decimal::from_u64(n)); }
}  // namespace

void CountDistinctReduction::update(const EvaluationEnvironment& env, std::span<const Value> row) {
  Value v = argument_.evaluate(argument_.now_slot() ? env.now : std::nullopt, row);
  if (flatten_) {
    count_distinct_add_flattened_value(state_, std::move(v));
  } else {
    count_distinct_add_value(state_, std::move(v));
  }
}
Value CountDistinctReduction::result() { return count_value(state_.count); }

}  // namespace oskel::queries
