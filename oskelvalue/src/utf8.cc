/*
 * Validates, counts and encodes UTF-8. The validator decodes each sequence far enough to check its
 * code point, while the counter only looks at the top two bits of each byte, so its result is a
 * character count just for valid text.
 */
#include "oskel/value/utf8.h"

#include <cstdint>
#include <cstring>

namespace oskel::value {

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    // ASCII fast path, 8 bytes at a time.
    if (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    uint32_t cp;
    // C0 and C1 could only begin overlong forms, so two-byte leads start at C2; a stray
    // continuation byte ends in the false branch.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) < n) return false;
    for (size_t i = 1; i < n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // E0 80 80 has well-formed bytes but decodes to 0, which is overlong, and ED A0 80 decodes to
    // D800, a surrogate.
    if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    if (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    p += n;
  }
  return true;
}

size_t count_utf8_chars(std::string_view text) {
  size_t n = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t len = text.size();
  // A plain loop the compiler vectorises; the result is the same for every length.
  for (size_t i = 0; i < len; ++i) n += (p[i] & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// out needs room for up to four bytes and gets no terminator. U+20AC takes the three-byte branch
// and becomes E2 82 AC.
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
