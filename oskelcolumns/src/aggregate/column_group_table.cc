#include "oskel/columns/aggregate/column_group_table.h"

#include <algorithm>

namespace oskel::columns {

using value::Value;

std::size_t ColumnGroupTable::empty_key_hash() {
  static const std::size_t hash = hash_key({});
  return hash;
}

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
  found_ = &it->second;
  return it->second;
}

std::vector<ColumnGroupTable::GroupRef> ColumnGroupTable::in_key_order() {
  std::vector<GroupRef> out;
  out.reserve(map_.size());
  for (auto& [key, values] : map_) out.push_back({key.key.as_slice(), &values});
  std::sort(out.begin(), out.end(),
            [](const GroupRef& a, const GroupRef& b) { return group_key_less(a.key, b.key); });
  return out;
}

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

GroupValues& group_slots(ColumnGroupTable::Entry entry, std::size_t specs) {
  if (!entry.vacant()) return entry.group();
  GroupValues values;
  values.reserve(specs);
  for (std::size_t i = 0; i < specs; ++i) values.push_back(Value::absent());
  return entry.insert(std::move(values));
}

}  // namespace oskel::columns
