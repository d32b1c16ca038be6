#include "oskel/bytes/store/random_file_id.h"

#include "oskel/std/endian.h"
#include "oskel/std/platform/random.h"

namespace oskel::bytes {

FileId random_v4_file_id() {
  FileId id;
  store_u64_le(id.bytes.data(), platform::random_u64());
  store_u64_le(id.bytes.data() + 8, platform::random_u64());
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);  // version 4
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id;
}

}  // namespace oskel::bytes
