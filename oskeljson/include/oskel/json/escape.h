#pragma once

// The one string escaper of the engine's JSON writers (document values, expression trees, plan
// blocks, cluster messages): the bytes of a text as they stand between quotation marks.
//
// A quotation mark and a backslash get a backslash in front; backspace, form feed, line feed,
// carriage return and tab get their short escapes (\b \f \n \r \t); every other byte below 0x20
// becomes \u00XX with lower-case hexadecimal digits. Every other byte (0x7F and each byte of a
// multi-byte UTF-8 character included) is copied as it is, so the output is valid UTF-8 exactly
// when the input is.
//
// Plain bytes are passed eight at a time (one word test tells whether any of the eight needs an
// escape) and copied by runs. The escaper is a template over its output so that a writer with a
// raw cursor (reserve room, write, commit) keeps its bytes in its own buffer without a call per
// piece; `escape_json` is the form for a plain string.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace oskel::json {

namespace escape_detail {

// Per byte: 0 = copied as is; otherwise the character after the backslash ('u' for \u00XX).
constexpr std::array<char, 256> make_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t[0x08] = 'b';
  t[0x09] = 't';
  t[0x0A] = 'n';
  t[0x0C] = 'f';
  t[0x0D] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
inline constexpr std::array<char, 256> kTable = make_table();
inline constexpr char kHex[] = "0123456789abcdef";

// True when one of the 8 bytes is below 0x20, a quotation mark or a backslash.
inline bool word_needs_escape(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return (below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}

}  // namespace escape_detail

// True when the byte is written escaped.
inline bool json_byte_needs_escape(unsigned char c) { return escape_detail::kTable[c] != 0; }

// Appends the escaped bytes of `text` (without quotation marks) to `out`, a writer with
//   char* room(size_t n)          space for n more bytes at its end,
//   void commit(size_t n)         n bytes were written there,
//   void put(std::string_view s)  appends s.
template <class Out>
inline void escape_json_into(std::string_view text, Out& out) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;
  while (p < end) {
    // Skip 8 plain bytes at a time; the exact byte is found below.
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (escape_detail::word_needs_escape(w)) break;
      p += 8;
    }
    if (p >= end) break;
    const char e = escape_detail::kTable[static_cast<unsigned char>(*p)];
    if (e == 0) {
      ++p;
      continue;
    }
    out.put(std::string_view(run, static_cast<size_t>(p - run)));
    if (e == 'u') {
      const unsigned char c = static_cast<unsigned char>(*p);
      char* d = out.room(6);
      d[0] = '\\';
      d[1] = 'u';
      d[2] = '0';
      d[3] = '0';
      d[4] = escape_detail::kHex[c >> 4];
      d[5] = escape_detail::kHex[c & 15];
      out.commit(6);
    } else {
      char* d = out.room(2);
      d[0] = '\\';
      d[1] = e;
      out.commit(2);
    }
    ++p;
    run = p;
  }
  out.put(std::string_view(run, static_cast<size_t>(end - run)));
}

// Appends the escaped bytes of `text` (without quotation marks) to `out`.
void escape_json(std::string_view text, std::string& out);

// Appends `text` as a JSON string: quotation mark, escaped bytes, quotation mark.
void append_json_string(std::string_view text, std::string& out);

}  // namespace oskel::json
