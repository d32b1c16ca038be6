#pragma once

// UTF-8 validation and character counting shared by the value layer.

#include <cstddef>
#include <string_view>

namespace oskel::value {

// Standard UTF-8 validation (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// The bytes when valid UTF-8, else the empty text.
inline std::string_view utf8_or_empty(std::string_view bytes) {
  return is_valid_utf8(bytes) ? bytes : std::string_view();
}
// Number of characters: bytes that are not continuation bytes (0x80-0xBF).
size_t count_utf8_chars(std::string_view text);
// Appends the UTF-8 encoding (1 to 4 bytes) of a Unicode scalar value; returns the byte count.
size_t encode_utf8(char32_t c, char* out);

}  // namespace oskel::value
