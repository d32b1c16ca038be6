#include "oskel/value/functions/key_tuple_set.h"

#include <cstdint>

#include "oskel/std/panic.h"
#include "oskel/value/functions/group_update.h"

namespace oskel::value {

std::uint64_t KeyTupleSet::hash(std::span<const Value> key) {
  return GroupKeyHash::mix(InlineList::hash_slice(key));
}

void KeyTupleSet::store(std::uint64_t hash, InlineList key) {
  // Keys are counted in 32 bits; a set this large would not fit in memory long before.
  if (keys_.size() >= UINT32_MAX) panic("a distinct key set outgrew 2^32 keys");
  const auto index = static_cast<std::uint32_t>(keys_.size());
  keys_.push_back(std::move(key));
  set_.insert(Slot{hash, index});
}

}  // namespace oskel::value
