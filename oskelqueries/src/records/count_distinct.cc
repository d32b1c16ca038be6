/*
 * Adds a value to a count-distinct state through the flattening add, either as given or after
 * evaluating an argument expression on a row.
 */
#include "oskel/queries/records/count_distinct.h"

#include <utility>

namespace oskel::queries {

void count_distinct_add_flattened_value(DistinctCountState& state, value::Value v) {
  value::add_flattened(state, std::move(v));
}

void count_distinct_add_flattened(DistinctCountState& state,
                                  const expr::CompiledExpression& argument,
                                  std::optional<std::uint64_t> now,
                                  std::span<const value::Value> row) {
  // The time is passed on only when the expression has a slot for it.
  count_distinct_add_flattened_value(
      state, argument.evaluate(argument.now_slot() ? now : std::nullopt, row));
}

}  // namespace oskel::queries
