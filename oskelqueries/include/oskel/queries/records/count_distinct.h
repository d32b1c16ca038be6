#pragma once

// The per-row steps of distinct counting. `count_distinct` counts its argument as one value;
// `kiv_count_distinct` counts each element of an array argument separately (only the top level
// is flattened: an element that is itself an array counts as one value). Absent arguments count
// nothing; null is a value.

#include <cstdint>
#include <span>

#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/functions/key_tuple_set.h"
#include "oskel/value/value/value.h"

namespace oskel::queries {

struct DistinctCountState {
  value::KeyTupleSet seen;
  std::uint64_t count = 0;
};

// Adds one value (taken over and made independent) as a one-value key.
void count_distinct_add_value(DistinctCountState& state, value::Value v);
// Adds a value, its elements one by one when it is an array.
void count_distinct_add_flattened_value(DistinctCountState& state, value::Value v);

// Evaluates `argument` over `row` and adds the result, flattened.
void count_distinct_add_flattened(DistinctCountState& state,
                                  const expr::CompiledExpression& argument,
                                  std::optional<std::uint64_t> now,
                                  std::span<const value::Value> row);

}  // namespace oskel::queries
