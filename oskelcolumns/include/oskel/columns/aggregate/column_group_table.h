#pragma once

// The groups of one columnar aggregation over a column span: one value list (one value per
// reduction, indexed by the reduction's slot, absent where there is none) per distinct key tuple.
//
// Keys are the grouping operators' `InlineList` (three values inline, more on the heap), hashed by
// `GroupKeyHash` (seeded per process, as key values come from documents) and compared by
// `InlineListEq`: an absent position and a null value are different keys; equal values in
// different physical forms (an owned string and its view) are one key. A key's hash is taken once,
// when its entry is looked up, and kept with the key, so an insertion and every later growth of
// the table reuse it.
//
// Groups come in only through a vacant entry and are never removed; the emission moves their
// values out and leaves their keys. Iteration is in the table's own order; `in_key_order` gives
// the groups ordered by their keys (position by position by `Value::compare`, absent first,
// shorter first), an order that never depends on the hash seed.

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "oskel/std/panic.h"
#include "oskel/value/functions/group_update.h"
#include "oskel/value/functions/inline_list.h"
#include "oskel/value/value/value.h"

namespace oskel::columns {

using GroupValues = std::vector<value::Value>;

class ColumnGroupTable {
 public:
  // A key with the hash it was looked up with.
  struct HashedKey {
    value::InlineList key;
    std::size_t hash = 0;
  };
  // A lookup by borrowed key values.
  struct KeyProbe {
    std::span<const value::Value> key;
    std::size_t hash = 0;
  };
  struct Hash {
    using is_transparent = void;
    using is_avalanching = void;
    std::size_t operator()(const HashedKey& k) const { return k.hash; }
    std::size_t operator()(const KeyProbe& k) const { return k.hash; }
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(const HashedKey& a, const HashedKey& b) const { return a.key == b.key; }
    bool operator()(const KeyProbe& a, const HashedKey& b) const {
      return value::InlineList::slices_equal(a.key, b.key.as_slice());
    }
    bool operator()(const HashedKey& a, const KeyProbe& b) const {
      return value::InlineList::slices_equal(a.key.as_slice(), b.key);
    }
  };
  using Map = boost::unordered_flat_map<HashedKey, GroupValues, Hash, Eq>;

  // The table's answer for one key: the existing group, or a vacant place with the key's hash.
  class Entry {
   public:
    bool vacant() const { return found_ == nullptr; }
    // The found group's values; requires an occupied entry.
    GroupValues& group() const {
      if (found_ == nullptr) panic("the group table entry is vacant");
      return *found_;
    }
    std::size_t hash() const { return probe_.hash; }
    // Stores an owned copy of the key with `values`; requires a vacant entry whose table has not
    // changed since the lookup. Answers the new group's values.
    GroupValues& insert(GroupValues values);

   private:
    friend class ColumnGroupTable;
    Entry(ColumnGroupTable* table, KeyProbe probe, GroupValues* found)
        : table_(table), probe_(probe), found_(found) {}
    ColumnGroupTable* table_;
    KeyProbe probe_;
    GroupValues* found_;
  };

  // The hash of a key tuple (the one the table files it under).
  static std::size_t hash_key(std::span<const value::Value> key) {
    return value::GroupKeyHash{}(key);
  }
  // The hash of the empty key: one constant within the process.
  static std::size_t empty_key_hash();

  Entry entry(std::span<const value::Value> key);

  std::size_t size() const { return map_.size(); }
  // Room for `groups` groups in all without growing the table.
  void reserve(std::size_t groups) { map_.reserve(groups); }
  bool empty() const { return map_.empty(); }

  // Visits every group once in the table's order: `visit(key values, values&)`.
  template <class Visit>
  void for_each(Visit&& visit) {
    for (auto& [key, values] : map_) visit(key.key.as_slice(), values);
  }

  struct GroupRef {
    std::span<const value::Value> key;
    GroupValues* values;
  };
  // Every group, ordered by key.
  std::vector<GroupRef> in_key_order();

 private:
  Map map_;
};

// Key order: position by position by `Value::compare` with the absent value first; a shorter tuple
// that is a prefix of a longer one first.
bool group_key_less(std::span<const value::Value> a, std::span<const value::Value> b);

// The group's values, creating the group (a copy of the key, `specs` absent values) when the
// entry is vacant.
GroupValues& group_slots(ColumnGroupTable::Entry entry, std::size_t specs);

}  // namespace oskel::columns
