/*
 * Keeps one set of reduction values per distinct group key in a hash map. A lookup hashes the
 * borrowed key once and yields an entry; inserting through a vacant one copies the key and reuses
 * that hash. The filled table can then be listed in key order.
 */
#include "oskel/columns/aggregate/column_group_table.h"

#include <algorithm>

#include "oskel/std/u128.h"

namespace oskel::columns {

using value::Value;

std::size_t ColumnGroupTable::empty_key_hash() {
  static const std::size_t hash = hash_key({});
  return hash;
}

// The probe borrows `key`, so an entry must be used while the caller's values are still alive.
ColumnGroupTable::Entry ColumnGroupTable::entry(std::span<const Value> key) {
  KeyProbe probe{key, key.empty() ? empty_key_hash() : hash_key(key)};
  auto it = map_.find(probe);
  return Entry(this, probe, it == map_.end() ? nullptr : &it->second);
}

GroupValues& ColumnGroupTable::Entry::insert(GroupValues values) {
  if (found_ != nullptr) panic("the group table entry is occupied");
  auto [it, inserted] = table_->map_.emplace(
      HashedKey{value::InlineList::owned_copy_of(probe_.key), probe_.hash}, std::move(values));
  if (!inserted) panic("the group table entry is occupied");
  // The entry is occupied from here on, so a second insert through it panics.
  found_ = &it->second;
  return it->second;
}

std::vector<ColumnGroupTable::GroupRef> ColumnGroupTable::in_key_order() {
  // A key of one whole number (a decimal of scale 0) sorts by its machine integer, the order
  // `Value::compare` gives two such numbers; any other pair by `group_key_less`.
  struct Sortable {
    GroupRef ref;
    i128 whole = 0;
    bool is_whole = false;
  };
  std::vector<Sortable> sortable;
  sortable.reserve(map_.size());
  for (auto& [key, values] : map_) {
    Sortable s{{key.key.as_slice(), &values}};
    if (s.ref.key.size() == 1 && s.ref.key[0].is_present() && s.ref.key[0].is_decimal()) {
      const value::Decimal d = s.ref.key[0].as_decimal();
      if (d.scale() == 0) {
        // A coefficient is below 2^96, so it and its negation fit i128: 5 with the sign set gives
        // -5.
        const i128 c = static_cast<i128>(d.coefficient());
        s.whole = d.negative() ? -c : c;
        s.is_whole = true;
      }
    }
    sortable.push_back(s);
  }
  std::sort(sortable.begin(), sortable.end(), [](const Sortable& a, const Sortable& b) {
    if (a.is_whole && b.is_whole) return a.whole < b.whole;
    return group_key_less(a.ref.key, b.ref.key);
  });
  std::vector<GroupRef> out;
  out.reserve(sortable.size());
  for (const Sortable& s : sortable) out.push_back(s.ref);
  return out;
}

// An absent value sorts before a present one, two absent ones tie, and after a common prefix the
// shorter key comes first: {absent} < {1} < {1, absent}.
bool group_key_less(std::span<const Value> a, std::span<const Value> b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool pa = a[i].is_present();
    const bool pb = b[i].is_present();
    if (pa != pb) return pb;
    if (!pa) continue;
    const std::strong_ordering c = Value::compare(a[i], b[i]);
    if (c != 0) return c < 0;
  }
  return a.size() < b.size();
}

// A new group gets an absent value for every spec up front, because results are later stored by
// slot index.
GroupValues& group_slots(ColumnGroupTable::Entry entry, std::size_t specs) {
  if (!entry.vacant()) return entry.group();
  GroupValues values;
  values.reserve(specs);
  for (std::size_t i = 0; i < specs; ++i) values.push_back(Value::absent());
  return entry.insert(std::move(values));
}

}  // namespace oskel::columns
