/*
 * Recognises Unicode white space and trims it from both ends of a UTF-8 text, returning a view
 * into the caller's text.
 */
#include "oskel/tl/console/white_space.h"

#include "oskel/icu/display_width.h"

namespace oskel::tl {

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const icu::TextChar c = icu::char_at(text, i);
    if (!is_unicode_white_space(c.cp)) {
      // The text size stands for "nothing visible yet". For " a b " begin becomes 1 and end
      // finishes at 4, so the inner space stays.
      if (begin == text.size()) begin = i;
      end = i + c.len;
    }
    i += c.len;
  }
  // Reached when no visible character was found.
  if (begin >= end) return text.substr(text.size());
  return text.substr(begin, end - begin);
}

}  // namespace oskel::tl
