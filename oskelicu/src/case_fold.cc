/*
 * Folds UTF-8 text with full Unicode folding, where one character may become several. Pure ASCII
 * input is lower-cased byte by byte; other input goes from UTF-8 to UTF-16, through the library's
 * folding, and back. The equality test uses that folding as soon as either text has a non-ASCII
 * byte.
 */
#include "oskel/icu/case_fold.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

namespace oskel::icu {

namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

std::string fold_case(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  // Decode, fold in UTF-16 (full folding may change lengths), encode.
  std::vector<UChar> src;
  src.reserve(text.size());
  int32_t i = 0, n = static_cast<int32_t>(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  while (i < n) {
    UChar32 c;
    U8_NEXT_OR_FFFD(s, i, n, c);
    if (c <= 0xFFFF) {
      src.push_back(static_cast<UChar>(c));
    } else {
      src.push_back(U16_LEAD(c));
      src.push_back(U16_TRAIL(c));
    }
  }
  // One UTF-16 unit folds to at most three, and the extra one leaves room for a terminator: 'ß'
  // gets 4 units and fills 2 with 'ss'.
  std::vector<UChar> folded(src.size() * 3 + 1);
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), src.data(),
                              static_cast<int32_t>(src.size()), U_FOLD_CASE_DEFAULT, &status);
  // If the library fails, the caller gets the text back unfolded.
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  out.reserve(static_cast<size_t>(len));
  for (int32_t k = 0; k < len;) {
    UChar32 c;
    U16_NEXT(folded.data(), k, len, c);
    char buf[4];
    int32_t w = 0;
    UBool err = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), w, 4, c, err);
    if (!err) out.append(buf, static_cast<size_t>(w));
  }
  return out;
}

bool text_eq_ci(std::string_view a, std::string_view b) {
  if (is_ascii(a) && is_ascii(b)) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
  }
  // One ASCII side is not enough for the byte loop: the Kelvin sign folds to 'k', and 'ß' equals
  // 'ss' here.
  return fold_case(a) == fold_case(b);
}

}  // namespace oskel::icu
