#pragma once

// How many columns of a fixed-width terminal a text takes, from the library's character
// properties: East Asian wide and fullwidth characters take two columns; combining marks,
// format characters (the soft hyphen excepted), Hangul medial vowels and final consonants and
// the zero width space take none; every other character takes one. Characters below U+00A0,
// control characters included, always take one column each.
//
// Texts are valid UTF-8 by the callers' invariant; a malformed byte is taken as one U+FFFD.

#include <cstddef>
#include <string_view>

namespace oskel::icu {

// The columns of one character (0, 1 or 2).
std::size_t char_display_width(char32_t c);

// The columns of a text: the sum of its characters' widths, except that a carriage return
// followed by a line feed counts as one column.
std::size_t text_display_width(std::string_view text);

// The character that starts at byte `offset` of `text` (offset < text.size()) and its length in
// bytes.
struct TextChar {
  char32_t cp;
  std::size_t len;
};
TextChar char_at(std::string_view text, std::size_t offset);

}  // namespace oskel::icu
