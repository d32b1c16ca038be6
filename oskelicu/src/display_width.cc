/*
 * Measures terminal columns by decoding a UTF-8 text character by character and adding up widths.
 * The width checks run in order, and the first that applies decides.
 */
#include "oskel/icu/display_width.h"

#include <unicode/uchar.h>

#include "utf8_steps.h"

namespace oskel::icu {

std::size_t char_display_width(char32_t c) {
  if (c < 0xA0) return 1;
  const auto cp = static_cast<UChar32>(c);
  // The soft hyphen is a format character, so the switch below would give it 0.
  if (c == 0x00AD) return 1;
  if (c == 0x200B || (c >= 0x1160 && c <= 0x11FF)) return 0;
  switch (u_charType(cp)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_FORMAT_CHAR: return 0;
    default: break;
  }
  // Asked after the category, because a combining mark such as U+3099 is also East Asian wide.
  switch (u_getIntPropertyValue(cp, UCHAR_EAST_ASIAN_WIDTH)) {
    case U_EA_WIDE:
    case U_EA_FULLWIDTH: return 2;
    default: return 1;
  }
}

TextChar char_at(std::string_view text, std::size_t offset) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + offset;
  const auto* end = reinterpret_cast<const unsigned char*>(text.data()) + text.size();
  detail::Decoded d = detail::decode_at(p, end);
  return {d.cp, d.len};
}

std::size_t text_display_width(std::string_view text) {
  std::size_t width = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Both bytes are consumed together, so "a\r\nb" takes 3 columns, not 4.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      width += 1;
      i += 2;
      continue;
    }
    TextChar c = char_at(text, i);
    width += char_display_width(c.cp);
    i += c.len;
  }
  return width;
}

}  // namespace oskel::icu
