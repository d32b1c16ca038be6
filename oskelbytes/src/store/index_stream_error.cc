/*
 * Writes an id as lower-case hex with dashes before bytes 4, 6, 8 and 10: sixteen bytes give 36
 * characters.
 */
#include "oskel/bytes/store/index_stream_error.h"

namespace oskel::bytes {

std::string ErrorFileId::debug() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[bytes[i] >> 4]);
    s.push_back(kHex[bytes[i] & 15]);
  }
  return s;
}

}  // namespace oskel::bytes
