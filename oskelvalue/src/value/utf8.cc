#include "oskel/value/value/utf8.h"

#include "oskel/json/utf8.h"

#include <cstdint>
#include <cstring>

namespace oskel::value {

bool is_valid_utf8(std::string_view bytes) { return json::is_valid_utf8(bytes); }

size_t count_utf8_chars(std::string_view text) {
  size_t n = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t len = text.size();
  // A plain loop the compiler vectorises; the result is the same for every length.
  for (size_t i = 0; i < len; ++i) n += (p[i] & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

size_t encode_utf8(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace oskel::value
