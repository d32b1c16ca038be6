#pragma once

// Stepping through UTF-8 one code point at a time. Texts are valid UTF-8 by the callers'
// invariant; a malformed sequence still never reads out of bounds: it is taken as one byte that
// stands for U+FFFD.

#include <cstddef>
#include <cstdint>

#include "oskel/std/utf8_encode.h"

namespace oskel::icu::detail {

inline constexpr char32_t kReplacement = 0xFFFD;

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

struct Decoded {
  char32_t cp;
  uint32_t len;
};

// The code point that starts at p (p < end).
inline Decoded decode_at(const unsigned char* p, const unsigned char* end) {
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  size_t avail = static_cast<size_t>(end - p);
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (avail >= 2 && is_continuation(p[1])) return {char32_t((b0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail >= 3 && is_continuation(p[1]) && is_continuation(p[2])) {
      return {char32_t((b0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail >= 4 && is_continuation(p[1]) && is_continuation(p[2]) && is_continuation(p[3])) {
      return {
          char32_t((b0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F)),
          4};
    }
  }
  return {kReplacement, 1};
}

// The start of the code point that ends just before p (begin < p), consistent with decode_at:
// decoding from the returned start ends exactly at p.
inline const unsigned char* previous_start(const unsigned char* begin, const unsigned char* p) {
  const unsigned char* q = p - 1;
  int back = 0;
  while (q > begin && back < 3 && is_continuation(*q)) {
    --q;
    ++back;
  }
  if (q + decode_at(q, p).len == p) return q;
  return p - 1;
}

using oskel::encode_utf8;

}  // namespace oskel::icu::detail
