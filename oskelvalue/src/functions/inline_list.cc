/*
 * Keeps a short list of values inside the object and moves a longer one to a single heap block
 * that the list owns. A marker of 1 says the block is in use, and each form has its own count. The
 * functions that build, move and clear a list keep marker, counts and block in step, while
 * comparison and hashing work on plain spans.
 */
#include "oskel/value/functions/inline_list.h"

#include <new>

#include "oskel/std/panic.h"

namespace oskel::value {

InlineList& InlineList::operator=(InlineList&& other) noexcept {
  if (this == &other) return *this;
  clear();
  marker_ = other.marker_;
  count_inline_ = other.count_inline_;
  spill_ = other.spill_;
  spill_count_ = other.spill_count_;
  for (size_t i = 0; i < kInlineCapacity; ++i) inline_[i] = std::move(other.inline_[i]);
  // Resetting the source leaves one owner of the block; otherwise clearing both lists would free
  // it twice.
  other.marker_ = 0;
  other.count_inline_ = 0;
  other.spill_ = nullptr;
  other.spill_count_ = 0;
  return *this;
}

void InlineList::clear() {
  if (marker_ == 1) {
    // The block is raw memory, so its values are destroyed by hand before it is released.
    for (size_t i = 0; i < spill_count_; ++i) spill_[i].~Value();
    ::operator delete(static_cast<void*>(spill_));
    spill_ = nullptr;
    spill_count_ = 0;
  }
  for (size_t i = 0; i < count_inline_ && i < kInlineCapacity; ++i) inline_[i] = Value();
  marker_ = 0;
  count_inline_ = 0;
}

void InlineList::inline_count_panic(size_t count) {
  panic("range end index " + std::to_string(count) + " out of range for slice of length 3");
}

InlineList InlineList::from(std::span<Value> values) {
  InlineList l;
  if (values.size() <= kInlineCapacity) {
    for (size_t i = 0; i < values.size(); ++i) l.inline_[i] = std::move(values[i]);
    l.count_inline_ = static_cast<uint8_t>(values.size());
    return l;
  }
  l.marker_ = 1;
  l.spill_ = static_cast<Value*>(::operator new(sizeof(Value) * values.size()));
  // The memory holds no values yet, so each is constructed in place, not assigned.
  for (size_t i = 0; i < values.size(); ++i) new (&l.spill_[i]) Value(std::move(values[i]));
  l.spill_count_ = values.size();
  return l;
}

InlineList InlineList::owned_copy_of(std::span<const Value> values) {
  auto own = [](const Value& v) { return v.is_absent() ? Value::absent() : v.to_owned(); };
  InlineList l;
  if (values.size() <= kInlineCapacity) {
    for (size_t i = 0; i < values.size(); ++i) l.inline_[i] = own(values[i]);
    l.count_inline_ = static_cast<uint8_t>(values.size());
    return l;
  }
  l.marker_ = 1;
  l.spill_ = static_cast<Value*>(::operator new(sizeof(Value) * values.size()));
  for (size_t i = 0; i < values.size(); ++i) new (&l.spill_[i]) Value(own(values[i]));
  l.spill_count_ = values.size();
  return l;
}

bool InlineList::slices_equal(std::span<const Value> a, std::span<const Value> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Two absent values count as equal here, and an absent one never equals a present one, without
    // asking Value::eq.
    bool pa = a[i].is_present(), pb = b[i].is_present();
    if (pa != pb) return false;
    if (pa && !Value::eq(a[i], b[i])) return false;
  }
  return true;
}

uint64_t InlineList::hash_slice(std::span<const Value> values) {
  uint64_t h = 0xcbf29ce484222325ULL ^ values.size();
  for (const Value& v : values) {
    // Setting the lowest bit keeps a present value's hash from being 0, which stands for absent: a
    // hash of 0 enters as 1.
    uint64_t x = v.is_present() ? (v.hash() | 1) : 0;
    h = (h ^ x) * 0x100000001b3ULL;
    h ^= h >> 29;
  }
  return h;
}

}  // namespace oskel::value
