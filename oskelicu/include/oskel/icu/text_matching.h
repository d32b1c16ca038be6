#pragma once

// Case-insensitive matching of UTF-8 texts and exact searches that answer in characters.
//
// A character is a Unicode scalar value; every index and count here counts characters, never
// bytes. Two characters match ignoring case when they are equal or their simple case foldings
// are equal (one code point to one, see case_mapping.h): so a match of a pattern of k characters
// always spans exactly k characters of the text, 'ß' never matches 'ss' and 'İ' never matches
// 'i'. No folded copy of an input is ever built.
//
// Texts are valid UTF-8 by the callers' invariant; malformed bytes are taken one by one as
// U+FFFD and never read out of bounds.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "oskel/icu/case_mapping.h"

namespace oskel::icu {

// Equal code points, or code points with equal simple case folding.
inline bool char_eq_ci(char32_t a, char32_t b) {
  return a == b || simple_fold(a) == simple_fold(b);
}

// The pattern's characters match the text's first characters (the text may go on); the empty
// pattern gives true.
bool starts_with_ci(std::string_view text, std::string_view pattern);
// The same from the ends of both texts backwards.
bool ends_with_ci(std::string_view text, std::string_view pattern);
// Same number of characters, each pair matching.
bool text_eq_ci(std::string_view a, std::string_view b);

// Character index of the first position of the text at which the pattern matches. The empty
// pattern matches at 0 (also in the empty text); a non-empty pattern never matches the empty
// text.
std::optional<size_t> find_ci(std::string_view text, std::string_view pattern);
// Character index of the last position at which the pattern matches (overlapping matches
// count); the empty pattern gives the text's character count.
std::optional<size_t> rfind_ci(std::string_view text, std::string_view pattern);
// find_ci(text, pattern) has a value.
bool text_contains_ci(std::string_view text, std::string_view pattern);

// Every match of the pattern, taken from left to right without overlap, replaced. An empty
// pattern inserts the replacement before every character and once at the end. Always a new text.
std::string replace_text_ci(std::string_view text, std::string_view pattern,
                            std::string_view replacement);

// Exact (byte) searches whose answer is a character index: the first occurrence (the empty
// pattern gives 0) and the last one (overlaps allowed; the empty pattern gives the character
// count).
std::optional<size_t> find_char_index(std::string_view text, std::string_view pattern);
std::optional<size_t> rfind_char_index(std::string_view text, std::string_view pattern);

// Number of characters: bytes that are not continuation bytes.
size_t char_count(std::string_view text);
// Byte offset of the character with that index; the character count gives the byte length.
// Precondition: index <= char_count(text) (callers check it first).
size_t char_to_byte_offset(std::string_view text, size_t index);

}  // namespace oskel::icu
