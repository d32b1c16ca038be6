#pragma once

// The per-row steps of distinct counting over the shared accumulators. `count_distinct` counts
// its argument as one value; `kiv_count_distinct` counts each element of an array argument
// separately (only the top level is flattened: an element that is itself an array counts as one
// value). Absent arguments count nothing; null is a value.

#include <cstdint>
#include <optional>
#include <span>

#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/functions/reduction_accumulators.h"
#include "oskel/value/value/value.h"

namespace oskel::queries {

using DistinctCountState = value::CountDistinctAccumulator;

// Adds one value (taken over and made independent) as a one-value key.
inline void count_distinct_add_value(DistinctCountState& state, value::Value v) {
  state.add(std::move(v));
}
// Adds a value, its elements one by one when it is an array.
void count_distinct_add_flattened_value(DistinctCountState& state, value::Value v);

// Evaluates `argument` over `row` and adds the result, flattened.
void count_distinct_add_flattened(DistinctCountState& state,
                                  const expr::CompiledExpression& argument,
                                  std::optional<std::uint64_t> now,
                                  std::span<const value::Value> row);

}  // namespace oskel::queries
