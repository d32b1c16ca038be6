#include "oskel/value/functions/key_tuple_set.h"

#include "oskel/value/functions/group_update.h"

namespace oskel::value {

std::uint64_t KeyTupleSet::hash(std::span<const Value> key) {
  return GroupKeyHash::mix(InlineList::hash_slice(key));
}

}  // namespace oskel::value
