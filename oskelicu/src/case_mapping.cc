/*
 * Hands single code points to the library's one-to-one mappings, and rewrites whole UTF-8 texts
 * with one loop shared by both text functions. ASCII bytes are mapped without decoding, longer
 * sequences are decoded, mapped and encoded again, and malformed bytes pass through unchanged.
 */
#include "oskel/icu/case_mapping.h"

#include <unicode/uchar.h>

#include "utf8_steps.h"

namespace oskel::icu {

namespace detail {

char32_t simple_fold_table(char32_t c) {
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}
char32_t simple_lower_table(char32_t c) {
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}
char32_t simple_upper_table(char32_t c) {
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
}

}  // namespace detail

namespace {

template <char32_t (*Map)(char32_t)>
std::string map_text(std::string_view text) {
  std::string out;
  // Only a starting size, since the result can be longer: U+023A takes two bytes, its lower case
  // U+2C65 three.
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  char buf[4];
  while (p < end) {
    if (*p < 0x80) {
      out.push_back(static_cast<char>(Map(*p)));
      ++p;
      continue;
    }
    detail::Decoded d = detail::decode_at(p, end);
    if (d.len == 1) {
      // A malformed byte (a non-ASCII byte that decodes alone) is kept as it is.
      out.push_back(static_cast<char>(*p));
    } else {
      // The encoder fills buf while the arguments are evaluated, so append reads finished bytes.
      out.append(buf, detail::encode_utf8(Map(d.cp), buf));
    }
    p += d.len;
  }
  return out;
}

}  // namespace

std::string to_lower_simple(std::string_view text) { return map_text<simple_lower>(text); }
std::string to_upper_simple(std::string_view text) { return map_text<simple_upper>(text); }

}  // namespace oskel::icu
