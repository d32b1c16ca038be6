#pragma once

// The ordered map of a key-value snapshot: every live key and where its current value lies.
//
// A store of millions of keys builds this map at every open (from the replay's changes, already
// sorted by key with one change per key) and drops it at every close, while a running store
// changes a few keys per commit and shares the map with readers. So the map is two layers:
//  - a base: one sorted array of entries, immutable once built and shared by every copy of the
//    map (a copy for a reader costs a reference count, never the keys); built in one pass from
//    sorted input, searched by bisection, walked in order;
//  - an overlay: an ordered tree of the changes made since the base was built, each a new value
//    or the deletion of a base key. It belongs to one map; copies copy it.
// When the overlay outgrows a bound (a multiple of the square root of the base's size), both are
// merged into a new base: a commit's changes cost a tree insert each and, amortised, a few entry
// copies; the copy that a shared snapshot takes before it changes is bounded by the overlay, not
// by the whole map.
//
// Iteration yields `std::pair<const StoreKey, ValueLocation>` in key order, like an ordered map.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "oskel/bytes/persistent/key_value_store/block_allocator.h"
#include "oskel/bytes/persistent/key_value_store/frame.h"
#include "oskel/bytes/persistent/key_value_store/key.h"

namespace oskel::bytes {

// Where the current value of a key lies: a range of the file, or a range of a shared in-memory
// buffer (values of a legacy checkpoint record).
struct ValueLocation {
  ByteRange range;
  std::shared_ptr<const Bytes> memory;

  bool in_memory() const { return memory != nullptr; }
  static ValueLocation in_file(ByteRange r) { return {r, nullptr}; }
};

class KeyValueSnapshotMap {
 public:
  using key_type = StoreKey;
  using mapped_type = ValueLocation;
  using value_type = std::pair<const StoreKey, ValueLocation>;
  using size_type = std::size_t;
  // Entries in strictly increasing key order, from which a map is built without copying them.
  using Entries = std::vector<value_type, KeyValueBlockAllocator<value_type>>;

 private:
  using Base = Entries;
  // Changes since the base was built; a deleted base key holds a location marked deleted.
  using Overlay = std::map<StoreKey, ValueLocation>;

 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = KeyValueSnapshotMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const { return *current_; }
    pointer operator->() const { return current_; }
    const_iterator& operator++() {
      if (from_base_) ++base_;
      if (from_overlay_) ++overlay_;
      settle();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    // Positions are canonical (every iterator rests on a live entry or at the end), so the two
    // cursors tell positions apart.
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.base_ == b.base_ && a.overlay_ == b.overlay_;
    }

   private:
    friend class KeyValueSnapshotMap;
    const_iterator(const value_type* base, const value_type* base_end, Overlay::const_iterator o,
                   Overlay::const_iterator o_end)
        : base_(base), base_end_(base_end), overlay_(o), overlay_end_(o_end) {
      settle();
    }
    // Moves to the first live entry at or after the cursors: the smaller key of the two layers,
    // the overlay's when both hold it, skipping deleted keys.
    void settle();

    const value_type* base_ = nullptr;
    const value_type* base_end_ = nullptr;
    Overlay::const_iterator overlay_{};
    Overlay::const_iterator overlay_end_{};
    const value_type* current_ = nullptr;
    bool from_base_ = false;
    bool from_overlay_ = false;
  };
  using iterator = const_iterator;

  KeyValueSnapshotMap() = default;
  KeyValueSnapshotMap(const KeyValueSnapshotMap&) = default;
  KeyValueSnapshotMap& operator=(const KeyValueSnapshotMap&) = default;
  // A map moved from is empty.
  KeyValueSnapshotMap(KeyValueSnapshotMap&& other) noexcept
      : base_(std::move(other.base_)),
        overlay_(std::move(other.overlay_)),
        size_(std::exchange(other.size_, 0)) {
    other.overlay_.clear();
  }
  KeyValueSnapshotMap& operator=(KeyValueSnapshotMap&& other) noexcept {
    if (this != &other) {
      base_ = std::move(other.base_);
      overlay_ = std::move(other.overlay_);
      size_ = std::exchange(other.size_, 0);
      other.overlay_.clear();
    }
    return *this;
  }
  ~KeyValueSnapshotMap() = default;

  // The map of `entries`, whose keys strictly increase (the caller's guarantee: the replay's
  // reduction and a checkpoint's walk produce that order). Takes the entries without copying.
  static KeyValueSnapshotMap from_sorted(Entries&& entries);

  const_iterator begin() const {
    return {base_begin(), base_end(), overlay_.begin(), overlay_.end()};
  }
  const_iterator end() const { return {base_end(), base_end(), overlay_.end(), overlay_.end()}; }
  size_type size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The location of a key's value, or null: the lookup of the readers, with no iterator built.
  const ValueLocation* lookup(const StoreKey& key) const;
  const_iterator find(const StoreKey& key) const;
  bool contains(const StoreKey& key) const { return lookup(key) != nullptr; }
  size_type count(const StoreKey& key) const { return contains(key) ? 1 : 0; }
  // Stops the program when the key is absent.
  const ValueLocation& at(const StoreKey& key) const;
  const_iterator lower_bound(const StoreKey& key) const;
  const_iterator upper_bound(const StoreKey& key) const;

  // Inserts when the key is absent; true when it did.
  bool emplace(StoreKey key, ValueLocation location) {
    return put(std::move(key), std::move(location), false);
  }
  // Inserts or replaces; true when the key was absent.
  bool insert_or_assign(StoreKey key, ValueLocation location) {
    return put(std::move(key), std::move(location), true);
  }
  size_type erase(const StoreKey& key);
  void clear();

  // For tests: the entries of the shared base and of the overlay.
  size_type base_size() const { return base_ ? base_->size() : 0; }
  size_type overlay_size() const { return overlay_.size(); }

 private:
  static constexpr ByteRange kDeleted{~std::uint64_t{0}, 0};
  static bool deleted(const ValueLocation& l) { return l.range.start > l.range.end; }
  // The overlay is merged into a new base once it holds more changes than this.
  size_type overlay_limit() const;

  const value_type* base_begin() const { return base_ ? base_->data() : nullptr; }
  const value_type* base_end() const { return base_ ? base_->data() + base_->size() : nullptr; }
  // The first base entry whose key is not less (`after`: greater) than `key`.
  const value_type* base_bound(const StoreKey& key, bool after) const;
  const value_type* base_find(const StoreKey& key) const;

  bool put(StoreKey&& key, ValueLocation&& location, bool replace);
  void fold_if_large();
  void fold();

  std::shared_ptr<const Base> base_;
  Overlay overlay_;
  size_type size_ = 0;  // live keys
};

}  // namespace oskel::bytes
