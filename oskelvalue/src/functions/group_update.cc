/*
 * Finishes a key hash: folds in the process hash seed, then alternates xor-shifts with
 * multiplications so high bits affect low ones.
 */
#include "oskel/value/functions/group_update.h"

#include "oskel/std/platform/random.h"

namespace oskel::value {

size_t GroupKeyHash::mix(uint64_t h) {
  h ^= platform::process_hash_seed();
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return static_cast<size_t>(h);
}

}  // namespace oskel::value
