/*
 * Makes file ids by copying the bytes of a random version 4 UUID in order.
 */
#include "oskel/bytes/store/random_file_id.h"

#include <algorithm>

#include "oskel/std/platform/random.h"

namespace oskel::bytes {

FileId random_v4_file_id() {
  FileId id;
  const platform::UuidBytes uuid = platform::random_uuid_v4();
  std::copy(uuid.begin(), uuid.end(), id.bytes.begin());
  return id;
}

}  // namespace oskel::bytes
