#pragma once

// The stored form of a CLEF document's members: the exact text that reading a member's value as
// a document value (clef_document.h) and writing it back compactly gives. A text already in that
// form needs no value tree: the ingest copies the members of a line into the payload, and the
// export copies the members of a payload into its line, byte for byte.
//
// A value is in the stored form when writing it again gives the same bytes: no white space;
// strings whose escapes are exactly the escaper's (json/escape.h) around valid UTF-8; integers
// as written except "-0" (a 64-bit one is a decimal and reads back the same, a longer one keeps
// its text); other numbers as the shortest plain digits of their double (no exponent, no
// trailing zero of a fraction but ".0"); members of nested objects in ascending byte order of
// their names, each name once. The check is conservative: a text it refuses may still be in the
// form (a nested name with an escape, nesting beyond kStoredFormMaxDepth); the caller then takes
// the value-tree path, which gives the same bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace oskel::tl {

// Nesting the check follows, the top-level object included; deeper texts are refused (the
// reader's own limit, kClefMaxDepth, is above it).
inline constexpr std::uint32_t kStoredFormMaxDepth = 64;

// One top-level member of an object in the stored form.
struct StoredFormMember {
  // The name as it stands between its quotation marks (escapes kept).
  std::string_view name;
  // The value's text.
  std::string_view value;
  // `"name":value`, the member's whole text.
  std::string_view text;
  // The value's first byte: '"', '{', '[', 't', 'f', 'n', or '-' / a digit for a number.
  char first() const { return value.front(); }
  // Whether the value is a string without escapes (its bytes are the text itself).
  bool plain_string = false;
};

// The top-level members of `text` when it is one JSON object, with nothing before or after it,
// whose member values are all in the stored form and whose top-level names are distinct; false
// otherwise (`members` then holds no meaning). Top-level members keep the order of the text.
bool scan_stored_form_object(std::string_view text, std::vector<StoredFormMember>& members);

// The shortest digits that read back as `d`, always in plain notation ("0.00001", "1234.5",
// "100.0", "18446744073709552000.0", "0.0000001"): a stored document holds no exponent.
std::string plain_double_text(double d);

}  // namespace oskel::tl
