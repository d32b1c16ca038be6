#pragma once

// The value slots of a compiled expression: a growable vector of optional values in which the
// expression finds its parameters (`this`, `id`, lambda and `let` bindings) by number. The absent
// value marks an empty slot.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "oskel/value/value/value.h"

namespace oskel::value {

class ValueSlots {
 public:
  ValueSlots() = default;
  ValueSlots(ValueSlots&&) noexcept = default;
  ValueSlots& operator=(ValueSlots&&) noexcept = default;

  // Appends n empty slots (one reservation) and returns the whole slot sequence.
  std::span<const Value> push_missing(size_t n);
  // Stores a value into slot i, extending the vector with empty slots as needed; the value it
  // replaces is released.
  void set(size_t i, Value value);
  // The value of slot i as a view (owned text, objects and arrays become views of the same data;
  // everything else is copied); absent for an index past the end or an empty slot. The view is
  // valid while the slot is unchanged.
  Value get_view(size_t i) const {
    if (i >= slots_.size()) return Value::absent();
    return slots_[i].view();
  }

  size_t size() const { return slots_.size(); }
  std::span<const Value> slots() const { return {slots_.data(), slots_.size()}; }

 private:
  // The few registers an expression uses (`now`, a lambda or `let` parameter or two) stay
  // inline: evaluating a block or an iteration per row then allocates nothing.
  boost::container::small_vector<Value, 4> slots_;
};

// The width a slot vector needs so that every present index is inside it: the largest present
// index plus one, or 0 when none is present.
size_t optional_indexes_width(std::optional<size_t> a, std::optional<size_t> b,
                              std::optional<size_t> c);

}  // namespace oskel::value
