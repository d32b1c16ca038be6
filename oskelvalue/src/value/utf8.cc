#include "oskel/value/value/utf8.h"

#include "oskel/json/utf8.h"
#include "oskel/std/utf8_encode.h"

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

size_t encode_utf8(char32_t c, char* out) { return oskel::encode_utf8(c, out); }

}  // namespace oskel::value
