#pragma once

// The two collections the stream and the series models are built from: `Ticks`, the ingest
// buffers filed by tick, and `Spans<Record>`, spans filed by logical range. Each keeps a by-id and
// a by-range map describing exactly the same records. Both maps are persistent (structurally
// shared), so copying a collection is two reference counts and a change costs O(log n) plus the
// records it touches; a published version never observes a later change.
//
// Iteration orders are part of the interface: `by_range` of ticks ascends by tick range, each
// tick's list by `order_within_tick` (stable: equal values keep their adding order); `by_range` of
// spans ascends by logical range.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oskel/bytes/store/kernel/file_id.h"
#include "oskel/bytes/store/kernel/model/persistent_map.h"
#include "oskel/bytes/store/kernel/model/records.h"
#include "oskel/std/panic.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// The largest end within a subtree of ticks or spans, which prunes the searches by key.
template <class Range>
struct MaxEndSummary {
  using type = u128;
  template <class Record>
  static type make(const Range& r, const Record&, const type* left, const type* right) {
    u128 m = end_of(r);
    if (left != nullptr && *left > m) m = *left;
    if (right != nullptr && *right > m) m = *right;
    return m;
  }
  static u128 end_of(const Range& r) {
    if constexpr (requires { r.end(); }) {
      return r.end();
    } else {
      return r.end;
    }
  }
};

// Calls `f(key, value)`, in key order, for every entry of the subtree at `n` that ends at or
// after `a` and starts at or before `b`: what may meet the range from `a` to `b`. Subtrees whose
// largest end lies before `a` are skipped, and so is everything right of a start past `b`, so a
// range meeting k of n entries costs about k + log n visits rather than n.
template <class Node, class F>
void visit_reaching(const Node* n, u128 a, u128 b, F& f) {
  while (n != nullptr) {
    if (n->summary < a) return;
    visit_reaching(n->left.get(), a, b, f);
    if (n->key().start > b) return;
    f(n->key(), n->value());
    n = n->right.get();
  }
}

// The ingest buffers of the stream or of metric series.
class Ticks {
 public:
  using ById = PersistentMap<FileId, TickRange>;
  using ByRange = PersistentMap<TickRange, std::vector<IngestBufModel>, std::less<TickRange>,
                                MaxEndSummary<TickRange>>;

  const ById& by_id() const { return by_id_; }
  const ByRange& by_range() const { return by_range_; }
  bool empty() const { return by_id_.empty(); }
  std::size_t size() const { return by_id_.size(); }
  // Whether both maps are the very ones of `o` (shared, not copied).
  bool shares_with(const Ticks& o) const {
    return by_id_.root() == o.by_id_.root() && by_range_.root() == o.by_range_.root();
  }

  // Calls `f(range, bufs)` in `by_range` order for every tick ending at or after `a` and
  // starting at or before `b`.
  template <class F>
  void for_each_reaching(u128 a, u128 b, F&& f) const {
    visit_reaching(by_range_.root(), a, b, f);
  }

  // Files `buf` under its id and its tick; the failure message when the id is present (nothing
  // changes then).
  std::optional<std::string> try_add(IngestBufModel buf) {
    if (!by_id_.insert(buf.file_id, buf.tick_range)) {
      return std::string(
          "assertion failed: ticks.by_id.insert(buf.file_id(), buf.tick_range()).is_none()");
    }
    std::vector<IngestBufModel> list;
    if (const auto* present = by_range_.find(buf.tick_range)) list = *present;
    const TickRange range = buf.tick_range;
    list.push_back(std::move(buf));
    std::stable_sort(list.begin(), list.end(),
                     [](const IngestBufModel& a, const IngestBufModel& b) {
                       return a.order_within_tick < b.order_within_tick;
                     });
    by_range_.insert_or_assign(range, std::move(list));
    return std::nullopt;
  }

  // Removes the buffer `id`; stops the program when it is not filed.
  void remove(const FileId& id) {
    std::optional<TickRange> range = by_id_.erase(id);
    if (!range) panic("no ingest buf with id `" + file_id_text(id) + "` exists");
    const auto* present = by_range_.find(*range);
    auto in_list = [&](const std::vector<IngestBufModel>& l) {
      return std::find_if(l.begin(), l.end(),
                          [&](const IngestBufModel& b) { return b.file_id == id; });
    };
    if (present == nullptr || in_list(*present) == present->end()) {
      panic("no ingest buf with id `" + file_id_text(id) + "` exists in range `" + range->text() +
            "`");
    }
    if (present->size() == 1) {
      by_range_.erase(*range);
      return;
    }
    std::vector<IngestBufModel> list = *present;
    list.erase(in_list(list));
    by_range_.insert_or_assign(*range, std::move(list));
  }

  // The record of `id` in place, or null.
  const IngestBufModel* find(const FileId& id) const {
    const TickRange* range = by_id_.find(id);
    if (range == nullptr) return nullptr;
    const auto* list = by_range_.find(*range);
    if (list == nullptr) return nullptr;
    for (const IngestBufModel& b : *list) {
      if (b.file_id == id) return &b;
    }
    return nullptr;
  }

 private:
  ById by_id_;
  ByRange by_range_;
};

// The spans of the stream (`StableSpanModel`) or of metric series (`ColumnSpanModel`).
template <class Record>
class Spans {
 public:
  using Range = decltype(Record::logical_range);
  using ById = PersistentMap<FileId, Range>;
  using ByRange = PersistentMap<Range, Record, std::less<Range>, MaxEndSummary<Range>>;
  using Node = typename ByRange::Node;

  const ById& by_id() const { return by_id_; }
  const ByRange& by_range() const { return by_range_; }
  bool empty() const { return by_id_.empty(); }
  std::size_t size() const { return by_id_.size(); }
  bool shares_with(const Spans& o) const {
    return by_id_.root() == o.by_id_.root() && by_range_.root() == o.by_range_.root();
  }

  // Calls `f(range, span)` in `by_range` order for every span ending at or after `a` and
  // starting at or before `b`.
  template <class F>
  void for_each_reaching(u128 a, u128 b, F&& f) const {
    visit_reaching(by_range_.root(), a, b, f);
  }

  // The first span in `by_range` order whose logical range overlaps `r` (empty ranges overlap at
  // boundaries), or null. Logarithmic: subtrees are pruned by their largest end and by start.
  const Record* first_overlapping(const Range& r) const {
    const Node* n = search<true>(by_range_.root(), r.end, r.start,
                                 [&](const Range& k) { return r.overlaps(k); });
    return n == nullptr ? nullptr : &n->value();
  }
  // The first and the last span in `by_range` order whose logical range contains `key`.
  const Record* first_containing(u128 key) const { return containing<true>(key); }
  const Record* last_containing(u128 key) const { return containing<false>(key); }

  // Files `span` after the overlap check; the failure message when it overlaps or is present
  // (nothing changes then).
  std::optional<std::string> try_add(Record span) {
    if (const Record* other = first_overlapping(span.logical_range)) {
      return "new stable span (" + span.logical_range.text() + ") overlaps existing span (" +
             key_range_text(other->logical_range.start, other->logical_range.end) + ")";
    }
    if (by_id_.contains(span.file_id)) {
      return std::string(
          "assertion failed: spans.by_id.insert(span.file_id(), span.logical_range()).is_none()");
    }
    if (by_range_.contains(span.logical_range)) {
      return std::string(
          "assertion failed: spans.by_range.insert(span.logical_range(), span).is_none()");
    }
    by_id_.insert(span.file_id, span.logical_range);
    const Range range = span.logical_range;
    by_range_.insert(range, std::move(span));
    return std::nullopt;
  }

  // Removes the span `id`; stops the program when it is not filed consistently.
  void remove(const FileId& id) {
    std::optional<Range> range = by_id_.erase(id);
    if (!range) panic("no stable span with id `" + file_id_text(id) + "` exists");
    std::optional<Record> removed = by_range_.erase(*range);
    if (!removed) panic("no span exists in range `" + range->text() + "`");
    check_id(removed->file_id, id, "the removed span does not match the expected file id");
  }

  // Changes a copy of the span `id` with `change` and files the copy under its (possibly new)
  // logical range.
  template <class Change>
  void update(const FileId& id, Change&& change) {
    const Range* range = by_id_.find(id);
    if (range == nullptr) panic("no stable span with id `" + file_id_text(id) + "` exists");
    const Record* present = by_range_.find(*range);
    if (present == nullptr) panic("no span exists with id `" + file_id_text(id) + "`");
    Record copy = *present;
    check_id(copy.file_id, id, "the span to update does not match the expected file id");
    change(copy);
    const Range old = *range;
    by_id_.insert_or_assign(id, copy.logical_range);
    by_range_.erase(old);
    const Range now = copy.logical_range;
    by_range_.insert_or_assign(now, std::move(copy));
  }

  // Narrows the logical range of span `id` to `next`, which must overlap the current one and not
  // cover it entirely.
  void shrink(const FileId& id, const Range& next) {
    update(id, [&](Record& r) {
      const Range& old = r.logical_range;
      const u128 s = std::max(old.start, next.start);
      const u128 e = std::min(old.end, next.end);
      const bool apart = s > e || (s == e && !old.is_empty() && !next.is_empty());
      const bool covers = next.start <= old.start && next.end >= old.end;
      if (apart || covers) panic("attempt to shrink stable span to larger size");
      r.logical_range = next;
    });
  }

  // The record of `id` in place, or null.
  const Record* find(const FileId& id) const {
    const Range* range = by_id_.find(id);
    return range == nullptr ? nullptr : by_range_.find(*range);
  }

 private:
  static void check_id(const FileId& left, const FileId& right, std::string_view what) {
    if (left == right) return;
    panic("assertion `left == right` failed: " + std::string(what) +
          "\n  left: " + file_id_text(left) + "\n right: " + file_id_text(right));
  }

  template <bool Forward>
  const Record* containing(u128 key) const {
    if (key == ~u128{0}) return nullptr;  // no range ends past the largest key
    const Node* n = search<Forward>(by_range_.root(), key, key + 1,
                                    [&](const Range& k) { return k.start <= key && key < k.end; });
    return n == nullptr ? nullptr : &n->value();
  }

  // The first (or last) node in key order satisfying `pred`, visiting only subtrees that may hold
  // one: a match must start at or before `max_start` and end at or after `min_end`.
  template <bool Forward, class Pred>
  static const Node* search(const Node* n, u128 max_start, u128 min_end, const Pred& pred) {
    if (n == nullptr || n->summary < min_end) return nullptr;
    if (n->key().start > max_start) return search<Forward>(n->left.get(), max_start, min_end, pred);
    const Node* first = Forward ? n->left.get() : n->right.get();
    const Node* second = Forward ? n->right.get() : n->left.get();
    if (const Node* hit = search<Forward>(first, max_start, min_end, pred)) return hit;
    if (pred(n->key())) return n;
    return search<Forward>(second, max_start, min_end, pred);
  }

  ById by_id_;
  ByRange by_range_;
};

}  // namespace oskel::bytes
