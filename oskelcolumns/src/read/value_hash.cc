/*
 * Builds a hasher from two 64-bit values drawn separately from the platform.
 */
#include "oskel/columns/read/value_hash.h"

#include "oskel/std/platform/random.h"

namespace oskel::columns {

ValueHasher ValueHasher::random() { return {platform::random_u64(), platform::random_u64()}; }

}  // namespace oskel::columns
