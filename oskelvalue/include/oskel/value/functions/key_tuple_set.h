#pragma once

// The set of key tuples a distinct stage, a distinct count or a distinct chunk consumer has seen.
// A key is a run of optional values (an absent value is a legal component, unlike any present
// one); two keys are one when they have the same length and, position by position, both are
// absent or both are present and `Value::eq` (so the decimals 1 and 1.0 are one key, while number
// texts compare by their bytes). Lookups take a borrowed key, such as a scratch row of views; only
// a new key is copied, into an owned list (inline up to three values). Keys come from documents,
// so the hash carries the per-process random seed of the grouping keys. The set only grows.

#include <boost/unordered/unordered_flat_set.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "oskel/value/functions/inline_list.h"
#include "oskel/value/value/value.h"

namespace oskel::value {

class KeyTupleSet {
 public:
  // Whether an equal key is stored.
  bool contains(std::span<const Value> key) const {
    return set_.contains(Probe{key, hash(key), &keys_});
  }
  // True when an equal key was already stored (the set is unchanged); otherwise stores an owned
  // copy of `key` and answers false. The caller keeps its key either way. One hash per call.
  bool insert_if_absent(std::span<const Value> key) {
    const std::uint64_t h = hash(key);
    if (set_.contains(Probe{key, h, &keys_})) return true;
    store(h, InlineList::owned_copy_of(key));
    return false;
  }
  // As insert_if_absent, but takes the values of a new key over instead of copying them; they
  // must already be independent of any buffer. Values of a key already stored stay with the
  // caller.
  bool insert_owned_if_absent(std::span<Value> key) {
    std::span<const Value> view(key);
    const std::uint64_t h = hash(view);
    if (set_.contains(Probe{view, h, &keys_})) return true;
    store(h, InlineList::from(key));
    return false;
  }
  std::size_t size() const { return keys_.size(); }
  // An independent copy of every stored key.
  KeyTupleSet clone() const {
    KeyTupleSet copy;
    copy.keys_.reserve(keys_.size());
    for (const InlineList& k : keys_) copy.keys_.push_back(InlineList::owned_copy_of(k.as_slice()));
    copy.set_ = set_;
    return copy;
  }

 private:
  // The table holds only a key's hash and its place among the stored keys, so a probe walks
  // 16-byte slots instead of whole key lists; the keys themselves are read only to confirm a
  // hash match. No two slots hold equal keys (a key is stored only after a failed lookup), so
  // slots compare by place.
  struct Slot {
    std::uint64_t hash;
    std::uint32_t index;
  };
  struct Probe {
    std::span<const Value> key;
    std::uint64_t hash;
    const std::vector<InlineList>* keys;
  };
  struct Hash {
    using is_transparent = void;
    // The hash is already mixed with the per-process seed and spreads every bit.
    using is_avalanching = void;
    std::size_t operator()(const Slot& s) const { return s.hash; }
    std::size_t operator()(const Probe& p) const { return p.hash; }
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(const Slot& a, const Slot& b) const { return a.index == b.index; }
    bool operator()(const Probe& a, const Slot& b) const {
      return a.hash == b.hash && InlineList::slices_equal(a.key, (*a.keys)[b.index].as_slice());
    }
    bool operator()(const Slot& a, const Probe& b) const { return (*this)(b, a); }
  };

  static std::uint64_t hash(std::span<const Value> key);
  void store(std::uint64_t hash, InlineList key);

  std::vector<InlineList> keys_;
  boost::unordered_flat_set<Slot, Hash, Eq> set_;
};

}  // namespace oskel::value
