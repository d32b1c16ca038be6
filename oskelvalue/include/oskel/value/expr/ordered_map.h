#pragma once

// A map from member name to value kept in ascending byte order of the names, each name at most
// once; inserting a present name replaces its value (the later value wins).

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oskel::expr {

template <class V>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, V>;
  using iterator = typename std::vector<Entry>::iterator;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  OrderedMap() = default;

  // std::string compares bytes as unsigned chars, and a prefix sorts before its extensions.
  void insert(std::string name, V value) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                               [](const Entry& e, const std::string& n) { return e.first < n; });
    if (it != entries_.end() && it->first == name) {
      it->second = std::move(value);
    } else {
      entries_.emplace(it, std::move(name), std::move(value));
    }
  }

  // The map of `entries` given in any order, as inserting them one after the other would give
  // (the later of two equal names wins), but sorted once: inserting member by member costs a
  // shift of the vector per member, quadratic for names that arrive in descending order.
  static OrderedMap from_entries(std::vector<Entry> entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.first < b.first; });
    OrderedMap m;
    m.entries_.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
      m.entries_.push_back(std::move(entries[i]));
    }
    return m;
  }

  const V* find(std::string_view name) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                               [](const Entry& e, std::string_view n) { return e.first < n; });
    if (it != entries_.end() && it->first == name) return &it->second;
    return nullptr;
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  // The entries, for taking them apart (names must not be changed through this).
  std::vector<Entry>& entries() { return entries_; }
  const std::vector<Entry>& entries() const { return entries_; }

  friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
    return a.entries_ == b.entries_;
  }

 private:
  std::vector<Entry> entries_;
};

}  // namespace oskel::expr
