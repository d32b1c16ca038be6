#include "oskel/queries/records/count_distinct.h"

#include <utility>

namespace oskel::queries {

void count_distinct_add_value(DistinctCountState& state, value::Value v) {
  if (v.is_absent()) return;
  value::Value key[1] = {std::move(v).into_owned_tree()};
  if (!state.seen.insert_owned_if_absent(key)) ++state.count;
}

void count_distinct_add_flattened_value(DistinctCountState& state, value::Value v) {
  if (v.is_absent()) return;
  if (!v.is_array()) {
    count_distinct_add_value(state, std::move(v));
    return;
  }
  for (const value::Value& element : v.as_elements()) {
    // A view element is copied out; the array itself is dropped afterwards.
    count_distinct_add_value(state, element.to_owned());
  }
}

void count_distinct_add_flattened(DistinctCountState& state,
                                  const expr::CompiledExpression& argument,
                                  std::optional<std::uint64_t> now,
                                  std::span<const value::Value> row) {
  count_distinct_add_flattened_value(
      state, argument.evaluate(argument.now_slot() ? now : std::nullopt, row));
}

}  // namespace oskel::queries
