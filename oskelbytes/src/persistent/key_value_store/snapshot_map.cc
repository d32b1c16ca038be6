#include "oskel/bytes/persistent/key_value_store/snapshot_map.h"

#include <algorithm>
#include <cmath>

#include "oskel/std/panic.h"

namespace oskel::bytes {

namespace {
// Below this many changes the overlay is never merged: a small store keeps its tree.
constexpr std::size_t kMinOverlay = 1024;
// Above it, the overlay may hold this many times the square root of the base's size. A merge
// copies the base (n entries) once per that many changes, about sqrt(n) / 8 entry copies per
// change; a copy of a shared map copies the overlay, at most 8 sqrt(n) tree nodes. Both stay far
// below the n of copying the whole map.
constexpr std::size_t kOverlayPerRoot = 8;
}  // namespace

void KeyValueSnapshotMap::const_iterator::settle() {
  for (;;) {
    const bool in_base = base_ != base_end_;
    if (overlay_ == overlay_end_) {
      // The base holds no deleted keys.
      current_ = in_base ? base_ : nullptr;
      from_base_ = in_base;
      from_overlay_ = false;
      return;
    }
    // The smaller key comes first; when both layers hold it, the overlay's change counts.
    const auto c =
        in_base ? StoreKey::cmp(base_->first, overlay_->first) : std::strong_ordering::greater;
    if (c < 0) {
      current_ = base_;
      from_base_ = true;
      from_overlay_ = false;
      return;
    }
    from_base_ = c == 0;
    from_overlay_ = true;
    if (!deleted(overlay_->second)) {
      current_ = &*overlay_;
      return;
    }
    ++overlay_;
    if (from_base_) ++base_;
  }
}

KeyValueSnapshotMap KeyValueSnapshotMap::from_sorted(Entries&& entries) {
  KeyValueSnapshotMap m;
  m.size_ = entries.size();
  if (!entries.empty()) m.base_ = std::make_shared<const Base>(std::move(entries));
  return m;
}

const KeyValueSnapshotMap::value_type* KeyValueSnapshotMap::base_bound(const StoreKey& key,
                                                                       bool after) const {
  const value_type* lo = base_begin();
  std::size_t n = base_ ? base_->size() : 0;
  // Bisection without a data-dependent branch on the comparison: the loop runs log2(n) times.
  while (n > 0) {
    const std::size_t half = n / 2;
    const auto c = StoreKey::cmp(lo[half].first, key);
    const bool right = after ? c <= 0 : c < 0;
    lo = right ? lo + half + 1 : lo;
    n = right ? n - half - 1 : half;
  }
  return lo;
}

const KeyValueSnapshotMap::value_type* KeyValueSnapshotMap::base_find(const StoreKey& key) const {
  const value_type* p = base_bound(key, false);
  if (p == base_end() || !StoreKey::eq(p->first, key)) return nullptr;
  return p;
}

const ValueLocation* KeyValueSnapshotMap::lookup(const StoreKey& key) const {
  if (!overlay_.empty()) {
    auto it = overlay_.find(key);
    if (it != overlay_.end()) return deleted(it->second) ? nullptr : &it->second;
  }
  const value_type* p = base_find(key);
  return p != nullptr ? &p->second : nullptr;
}

KeyValueSnapshotMap::const_iterator KeyValueSnapshotMap::lower_bound(const StoreKey& key) const {
  return {base_bound(key, false), base_end(), overlay_.lower_bound(key), overlay_.end()};
}

KeyValueSnapshotMap::const_iterator KeyValueSnapshotMap::upper_bound(const StoreKey& key) const {
  return {base_bound(key, true), base_end(), overlay_.upper_bound(key), overlay_.end()};
}

KeyValueSnapshotMap::const_iterator KeyValueSnapshotMap::find(const StoreKey& key) const {
  const_iterator it = lower_bound(key);
  if (it == end() || !StoreKey::eq(it->first, key)) return end();
  return it;
}

const ValueLocation& KeyValueSnapshotMap::at(const StoreKey& key) const {
  const ValueLocation* l = lookup(key);
  if (l == nullptr) panic("a key is absent from the snapshot map");
  return *l;
}

bool KeyValueSnapshotMap::put(StoreKey&& key, ValueLocation&& location, bool replace) {
  auto it = overlay_.lower_bound(key);
  if (it != overlay_.end() && StoreKey::eq(it->first, key)) {
    if (deleted(it->second)) {
      it->second = std::move(location);
      ++size_;
      return true;
    }
    if (replace) it->second = std::move(location);
    return false;
  }
  const bool in_base = base_find(key) != nullptr;
  if (in_base && !replace) return false;
  overlay_.emplace_hint(it, std::move(key), std::move(location));
  if (!in_base) ++size_;
  fold_if_large();
  return !in_base;
}

KeyValueSnapshotMap::size_type KeyValueSnapshotMap::erase(const StoreKey& key) {
  auto it = overlay_.lower_bound(key);
  const bool here = it != overlay_.end() && StoreKey::eq(it->first, key);
  if (here && deleted(it->second)) return 0;
  const bool in_base = base_find(key) != nullptr;
  if (here) {
    // A key only the overlay holds leaves no trace; a base key is marked deleted.
    if (in_base) {
      it->second = ValueLocation{kDeleted, nullptr};
    } else {
      overlay_.erase(it);
    }
    --size_;
    return 1;
  }
  if (!in_base) return 0;
  overlay_.emplace_hint(it, key, ValueLocation{kDeleted, nullptr});
  --size_;
  fold_if_large();
  return 1;
}

void KeyValueSnapshotMap::clear() {
  base_.reset();
  overlay_.clear();
  size_ = 0;
}

KeyValueSnapshotMap::size_type KeyValueSnapshotMap::overlay_limit() const {
  const auto root = static_cast<std::size_t>(std::sqrt(static_cast<double>(base_size())));
  return std::max(kMinOverlay, kOverlayPerRoot * root);
}

void KeyValueSnapshotMap::fold_if_large() {
  if (overlay_.size() > overlay_limit()) fold();
}

void KeyValueSnapshotMap::fold() {
  Base merged;
  merged.reserve(size_);
  for (const value_type& e : *this) merged.emplace_back(e.first, e.second);
  overlay_.clear();
  base_ = merged.empty() ? nullptr : std::make_shared<const Base>(std::move(merged));
}

}  // namespace oskel::bytes
