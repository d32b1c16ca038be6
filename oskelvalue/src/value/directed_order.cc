/*
 * Orders values under a sort direction, with an absent value below any present one when ascending,
 * and compares multi-part keys part by part.
 */
#include "oskel/value/value/directed_order.h"

#include <algorithm>

namespace oskel::value {

std::strong_ordering compare_directed(const Value& x, uint8_t x_direction, const Value& y) {
  std::strong_ordering asc = std::strong_ordering::equal;
  bool xa = x.is_absent(), ya = y.is_absent();
  if (xa || ya) {
    asc = xa == ya ? std::strong_ordering::equal
                   : (xa ? std::strong_ordering::less : std::strong_ordering::greater);
  } else {
    asc = Value::compare(x, y);
  }
  // Subtracting from equal flips less and greater, so a descending absent value sorts last.
  return x_direction == kDescending ? 0 <=> asc : asc;
}

std::strong_ordering compare_directed_keys(std::span<const DirectedKey> a,
                                           std::span<const DirectedKey> b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    auto c = compare_directed(a[i], b[i]);
    if (c != 0) return c;
  }
  // Direction has no effect here: when one key is a prefix of the other, the shorter sorts first.
  return a.size() <=> b.size();
}

}  // namespace oskel::value
