#pragma once

// UTF-8 decoding in place for the tokenizer and the debug forms of texts.

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "oskel/json/cow_text.h"

namespace oskel::expr::detail {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The character at byte `i` of `text` (i < text.size()) and its length in bytes. A byte that
// does not start a well-formed sequence (truncated, overlong, surrogate or beyond U+10FFFF) is
// read as U+FFFD of length 1, so a caller always advances and never reads past the end.
inline std::pair<char32_t, size_t> decode_utf8(std::string_view text, size_t i) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  unsigned char b0 = s[i];
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) return {char32_t((b0 & 0x1F) << 6 | (s[i + 1] & 0x3F)), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (cont(1) && cont(2)) {
      char32_t c = (b0 & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F);
      if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) return {c, 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      char32_t c =
          (b0 & 0x07) << 18 | (s[i + 1] & 0x3F) << 12 | (s[i + 2] & 0x3F) << 6 | (s[i + 3] & 0x3F);
      if (c >= 0x10000 && c <= 0x10FFFF) return {c, 4};
    }
  }
  return {kReplacementChar, 1};
}

// Appends `c` encoded as UTF-8 (U+FFFD for a value that is no Unicode scalar value).
inline void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
  json::CowText::append_utf8(out, c);
}

// `\u{1b}`: lowercase hexadecimal without leading zeros.
inline void append_unicode_escape(std::string& out, char32_t c) {
  char buf[16];
  int len = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
  out.append(buf, static_cast<size_t>(len));
}

}  // namespace oskel::expr::detail
