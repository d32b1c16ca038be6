#pragma once

// A list of values (present or absent) that keeps up to 3 values inline and spills to an owned
// run beyond; used as the group key of the grouping operators.

#include <cstdint>
#include <span>

#include "oskel/value/value/value.h"

namespace oskel::value {

class InlineList {
 public:
  static constexpr size_t kInlineCapacity = 3;

  InlineList() = default;
  ~InlineList() {
    if (marker_ == 1 || count_inline_ != 0) clear();
  }
  // Inline and field by field: the group tables move every key each time they grow.
  InlineList(InlineList&& other) noexcept
      : marker_(other.marker_),
        count_inline_(other.count_inline_),
        spill_(other.spill_),
        spill_count_(other.spill_count_),
        inline_{std::move(other.inline_[0]), std::move(other.inline_[1]),
                std::move(other.inline_[2])} {
    other.marker_ = 0;
    other.count_inline_ = 0;
    other.spill_ = nullptr;
    other.spill_count_ = 0;
  }
  InlineList& operator=(InlineList&& other) noexcept;
  InlineList(const InlineList&) = delete;
  InlineList& operator=(const InlineList&) = delete;

  // Owned copies (Value::to_owned) of the given values; absent values stay absent.
  static InlineList owned_copy_of(std::span<const Value> values);
  // Takes the values over (no conversion).
  static InlineList from(std::span<Value> values_to_move);

  // Inline: every key lookup of the grouping and distinct tables reads it.
  std::span<const Value> as_slice() const {
    if (marker_ == 1) return {spill_, spill_count_};
    if (count_inline_ > kInlineCapacity) [[unlikely]]
      inline_count_panic(count_inline_);
    return {inline_, count_inline_};
  }
  size_t size() const { return as_slice().size(); }
  bool spilled() const { return marker_ == 1; }
  void clear();

  // Same length and, position by position, both absent or both present and Value::eq.
  friend bool operator==(const InlineList& a, const InlineList& b) {
    return slices_equal(a.as_slice(), b.as_slice());
  }
  uint64_t hash() const { return hash_slice(as_slice()); }

  // The key rules on plain runs, so a scratch key row can be looked up without building a list.
  static bool slices_equal(std::span<const Value> a, std::span<const Value> b);
  static uint64_t hash_slice(std::span<const Value> values);

 private:
  [[noreturn]] static void inline_count_panic(size_t count);
  // marker_: 1 = spilled (spill_ / count_); otherwise 0 and count_ is the inline count.
  uint8_t marker_ = 0;
  uint8_t count_inline_ = 0;
  Value* spill_ = nullptr;
  size_t spill_count_ = 0;
  Value inline_[kInlineCapacity];
};

struct InlineListHash {
  using is_transparent = void;
  size_t operator()(const InlineList& l) const { return l.hash(); }
  size_t operator()(std::span<const Value> s) const { return InlineList::hash_slice(s); }
};
struct InlineListEq {
  using is_transparent = void;
  bool operator()(const InlineList& a, const InlineList& b) const { return a == b; }
  bool operator()(std::span<const Value> a, const InlineList& b) const {
    return InlineList::slices_equal(a, b.as_slice());
  }
  bool operator()(const InlineList& a, std::span<const Value> b) const {
    return InlineList::slices_equal(a.as_slice(), b);
  }
};

}  // namespace oskel::value
