#pragma once

// The three one-to-one Unicode case operations of the engine, from the library's compiled-in
// tables: simple case folding (the default, non-Turkic case folding entries of status C and S),
// simple lower-case and simple upper-case mapping. No full (multi-character) mapping or folding
// is used anywhere: 'ß' folds to itself and upper-cases to itself, 'İ' (U+0130) has no simple
// folding, the Kelvin sign (U+212A) folds to 'k'.
//
// The library's simple mappings are pure functions over read-only tables, so there is no
// per-thread object to build: any number of threads map at once without locks.

#include <string>
#include <string_view>

namespace oskel::icu {

namespace detail {
char32_t simple_fold_table(char32_t c);
char32_t simple_lower_table(char32_t c);
char32_t simple_upper_table(char32_t c);
}  // namespace detail

// Code points above U+10FFFF, and code points without a mapping, map to themselves.
inline char32_t simple_fold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return detail::simple_fold_table(c);
}
inline char32_t simple_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return detail::simple_lower_table(c);
}
inline char32_t simple_upper(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  return detail::simple_upper_table(c);
}

// Every code point of a UTF-8 text replaced by its simple lower-case (upper-case) mapping, as a
// new text. The character count is kept; the byte length may change ('İ', two bytes, lower-cases
// to 'i', one byte).
std::string to_lower_simple(std::string_view text);
std::string to_upper_simple(std::string_view text);

}  // namespace oskel::icu
