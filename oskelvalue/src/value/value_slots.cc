/*
 * Grows a slot vector with absent values so that an index past its end can be written, and
 * computes how many slots a group of optional indexes needs.
 */
#include "oskel/value/value/value_slots.h"

#include <algorithm>

namespace oskel::value {

std::span<const Value> ValueSlots::push_missing(size_t n) {
  slots_.reserve(slots_.size() + n);
  for (size_t i = 0; i < n; ++i) slots_.push_back(Value::absent());
  return {slots_.data(), slots_.size()};
}

void ValueSlots::set(size_t i, Value value) {
  if (i >= slots_.size()) push_missing(i + 1 - slots_.size());
  slots_[i] = std::move(value);
}

size_t optional_indexes_width(std::optional<size_t> a, std::optional<size_t> b,
                              std::optional<size_t> c) {
  size_t width = 0;
  for (const auto& i : {a, b, c}) {
    // Index 4 needs width 5; with no index set the width stays 0.
    if (i) width = std::max(width, *i + 1);
  }
  return width;
}

}  // namespace oskel::value
