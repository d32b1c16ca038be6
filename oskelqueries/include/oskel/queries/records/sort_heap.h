#pragma once

// The row heaps of the sort operators: owned copies of rows with their evaluated sort values,
// kept as a binary max-heap under the entry order (the kept entry that sorts last at the root),
// and drained in ascending entry order by an in-place heap sort.
//
// Entry order, per sort value: ascending, an absent value sorts before every present value and
// present values by `Value::compare`; descending is the exact reverse. Entries compare value by
// value, the first unequal pair deciding.
//
// The heap moves are fixed, so rows with equal sort values leave in an order that depends only on
// their arrival order: push moves an entry up while it is strictly greater than its parent;
// removing the greatest moves the last entry to the root, down to the bottom towards the greater
// child (the right one on a tie) and then up while its parent is less; the sort swaps the root to
// the end of the unsorted part and moves the new root down towards the greater child (the right
// one on a tie) while it is less than that child.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "oskel/queries/plan/plan_block.h"
#include "oskel/queries/records/row_stages.h"
#include "oskel/value/value/decimal_order.h"
#include "oskel/value/value/value.h"

namespace oskel::queries {

using value::narrow_decimal_order;

// -1, 0 or 1: how `a` sorts against `b` under `direction`.
inline int sort_value_order(const Value& a, const Value& b, SortDirection direction) {
  int c;
  std::optional<int> narrow;
  if (a.is_decimal() && b.is_decimal() &&
      (narrow = narrow_decimal_order(a.as_decimal(), b.as_decimal()))) {
    c = *narrow;
  } else if (a.is_absent() || b.is_absent()) {
    c = a.is_absent() && b.is_absent() ? 0 : (a.is_absent() ? -1 : 1);
  } else {
    const std::strong_ordering o = Value::compare(a, b);
    c = o < 0 ? -1 : (o > 0 ? 1 : 0);
  }
  return direction == SortDirection::Descending ? -c : c;
}

// One row under a single sort value.
struct TopValueEntry {
  Value key;  // owned, or absent
  SortDirection direction = SortDirection::Ascending;
  std::vector<Value> row;
  static int order(const TopValueEntry& a, const TopValueEntry& b) {
    return sort_value_order(a.key, b.key, a.direction);
  }
};

// One row under a list of sort values, one per sort key.
struct SortKeyEntry {
  std::vector<EvaluatedSortKey> keys;
  std::vector<Value> row;
  static int order(const SortKeyEntry& a, const SortKeyEntry& b) {
    const size_t n = std::min(a.keys.size(), b.keys.size());
    for (size_t i = 0; i < n; ++i) {
      const int c = sort_value_order(a.keys[i].value, b.keys[i].value, a.keys[i].direction);
      if (c != 0) return c;
    }
    return a.keys.size() < b.keys.size() ? -1 : (a.keys.size() > b.keys.size() ? 1 : 0);
  }
};

// The heap moves over a list of entries of one of the two kinds.
template <class Entry>
struct RowHeap {
  static void push(std::vector<Entry>& heap, Entry entry) {
    heap.push_back(std::move(entry));
    size_t i = heap.size() - 1;
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      if (Entry::order(heap[i], heap[parent]) <= 0) break;
      std::swap(heap[i], heap[parent]);
      i = parent;
    }
  }

  // Removes and returns the greatest entry; none from an empty list.
  static std::optional<Entry> pop(std::vector<Entry>& heap) {
    if (heap.empty()) return std::nullopt;
    std::swap(heap.front(), heap.back());
    Entry greatest = std::move(heap.back());
    heap.pop_back();
    const size_t n = heap.size();
    size_t i = 0;
    while (2 * i + 1 < n) {
      size_t child = 2 * i + 1;
      if (child + 1 < n && Entry::order(heap[child], heap[child + 1]) <= 0) ++child;
      std::swap(heap[i], heap[child]);
      i = child;
    }
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      if (Entry::order(heap[parent], heap[i]) >= 0) break;
      std::swap(heap[i], heap[parent]);
      i = parent;
    }
    return greatest;
  }

  // Sorts a heap in place into ascending entry order.
  static void into_sorted(std::vector<Entry>& heap) {
    for (size_t end = heap.size(); end-- > 1;) {
      std::swap(heap[0], heap[end]);
      size_t i = 0;
      while (true) {
        size_t child = 2 * i + 1;
        if (child >= end) break;
        if (child + 1 < end && Entry::order(heap[child], heap[child + 1]) <= 0) ++child;
        if (Entry::order(heap[i], heap[child]) >= 0) break;
        std::swap(heap[i], heap[child]);
        i = child;
      }
    }
  }

  // Keeps the entry of a row whose sort values are `entry`'s (its row not yet copied), under an
  // optional limit: while fewer than `limit` entries are held the row is copied in; a full heap
  // takes it only when it sorts strictly before the greatest kept entry, which is dropped. A row
  // not kept is never copied.
  static void offer(std::vector<Entry>& heap, Entry entry, std::span<const Value> row,
                    std::optional<uint64_t> limit) {
    if (limit && heap.size() >= *limit) {
      if (*limit == 0 || Entry::order(entry, heap.front()) >= 0) return;
      pop(heap);
    }
    entry.row.reserve(row.size());
    for (const Value& v : row) entry.row.push_back(v.to_owned());
    push(heap, std::move(entry));
  }
};

}  // namespace oskel::queries
