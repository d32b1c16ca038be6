#pragma once

// Keys that may be absent and carry a direction, their order, and the two max-heaps that sort,
// top/bottom and bounded row lists keep while a query runs (the top-value heap, one key per entry,
// and the sort-key heap, a run of keys per entry).

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "oskel/value/value/value.h"

namespace oskel::value {

inline constexpr uint8_t kDescending = 1;  // any other direction byte is ascending

struct DirectedKey {
  Value value;  // may be absent
  uint8_t direction = 0;
};

// Ascending: an absent key is below every present key; present keys by Value::compare.
// Descending: the exact reverse. The direction is taken from x, the left operand.
std::strong_ordering compare_directed(const Value& x, uint8_t x_direction, const Value& y);
inline std::strong_ordering compare_directed(const DirectedKey& x, const DirectedKey& y) {
  return compare_directed(x.value, x.direction, y.value);
}
// Pairwise over the shorter count; the first unequal pair decides; then more keys is greater.
std::strong_ordering compare_directed_keys(std::span<const DirectedKey> a,
                                           std::span<const DirectedKey> b);

// A binary max-heap in a growable array (children of i at 2i + 1 and 2i + 2) whose pop moves the
// hole to the bottom first (taking the right child on ties) and then sifts up.
template <class Entry, class Compare>
class DirectedHeap {
 public:
  explicit DirectedHeap(Compare cmp = Compare()) : cmp_(std::move(cmp)) {}

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::span<const Entry> entries() const { return entries_; }
  const Entry& top() const { return entries_.front(); }

  void push(Entry e) {
    entries_.push_back(std::move(e));
    sift_up(entries_.size() - 1);
  }

  std::optional<Entry> pop() {
    if (entries_.empty()) return std::nullopt;
    Entry last = std::move(entries_.back());
    entries_.pop_back();
    if (entries_.empty()) return last;
    std::swap(last, entries_[0]);
    // Move the root down to the bottom along the greater children.
    size_t pos = 0;
    size_t n = entries_.size();
    size_t child = 1;
    while (child + 1 < n) {
      // On equal children the right one moves up.
      if (cmp_(entries_[child], entries_[child + 1]) <= 0) ++child;
      std::swap(entries_[pos], entries_[child]);
      pos = child;
      child = 2 * pos + 1;
    }
    if (child + 1 == n) {
      std::swap(entries_[pos], entries_[child]);
      pos = child;
    }
    sift_up(pos);
    return last;
  }

 private:
  void sift_up(size_t pos) {
    while (pos > 0) {
      size_t parent = (pos - 1) / 2;
      if (cmp_(entries_[pos], entries_[parent]) <= 0) break;
      std::swap(entries_[pos], entries_[parent]);
      pos = parent;
    }
  }

  std::vector<Entry> entries_;
  Compare cmp_;
};

template <class Payload>
struct TopValueEntry {
  DirectedKey key;
  Payload payload;
};

template <class Payload>
struct SortKeyEntry {
  std::vector<DirectedKey> keys;
  Payload payload;
};

struct TopValueOrder {
  template <class E>
  std::strong_ordering operator()(const E& a, const E& b) const {
    return compare_directed(a.key, b.key);
  }
};
struct SortKeyOrder {
  template <class E>
  std::strong_ordering operator()(const E& a, const E& b) const {
    return compare_directed_keys(a.keys, b.keys);
  }
};

template <class Payload>
using TopValueHeap = DirectedHeap<TopValueEntry<Payload>, TopValueOrder>;
template <class Payload>
using SortKeyHeap = DirectedHeap<SortKeyEntry<Payload>, SortKeyOrder>;

}  // namespace oskel::value
