#pragma once

// The stored form of a CLEF document's members: the exact text that reading a member's value as
// a document value (clef_document.h) and writing it back compactly gives, produced here without
// a value tree. The ingest turns the members of a line into the payload this way, and the export
// the members of a payload into its line; both copy what is already in the form byte for byte.
//
// A value is in the stored form when writing it again gives the same bytes: no white space;
// strings whose escapes are exactly the escaper's (json/escape.h) around valid UTF-8; integers
// as written except "-0" (a 64-bit one is a decimal and reads back the same, a longer one keeps
// its text); other numbers as the shortest plain digits of their double (no exponent, no
// trailing zero of a fraction but ".0"); members of nested objects in ascending byte order of
// their names, each name once. Of these, nested objects are put in order here (a repeated name
// keeping its last value) and numbers are rewritten; any other difference (white space, another
// escape, an escaped nested name, nesting beyond kStoredFormMaxDepth, a repeated top-level name,
// text that is no JSON) is refused, and the caller takes the value-tree path, which gives the
// same bytes or the reader's error.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oskel::tl {

// Nesting followed here, the top-level object included; deeper texts are refused (the reader's
// own limit, kClefMaxDepth, and the stored JSON's are above it).
inline constexpr std::uint32_t kStoredFormMaxDepth = 64;

// One top-level member.
struct StoredFormMember {
  // The name as it stands between its quotation marks in the text (escapes kept).
  std::string_view name;
  // The value's text as it stands in the text (before any rewriting).
  std::string_view value;
  // Whether the value is a string without escapes (its bytes are the text itself).
  bool plain_string = false;
  // The value's first byte: '"', '{', '[', 't', 'f', 'n', or '-' / a digit for a number.
  char first() const { return value.front(); }
};

// Appends "," and the stored form `"name":value` of each top-level member of `text` to `out`, in
// the order of the text, leaving out the member named `set_apart` (no member when empty); lists
// every member, the one set apart included, in `members`. `text` is one JSON object with nothing
// around it. False when it is refused (see above); `out` then holds no meaning past its former
// length.
bool append_stored_form_members(std::string_view text, std::string_view set_apart, std::string& out,
                                std::vector<StoredFormMember>& members);

// The stored text of a number token that is no integer (it has a fraction or an exponent): the
// shortest plain digits of its double, zero ("0.0", "-0.0") for a magnitude below the doubles';
// none for one above them.
std::optional<std::string> stored_fraction_text(std::string_view token);

// The shortest digits that read back as `d`, always in plain notation ("0.00001", "1234.5",
// "100.0", "18446744073709552000.0", "0.0000001"): a stored document holds no exponent.
std::string plain_double_text(double d);

// The longest of those texts: a sign, "0.", 323 zeros and 17 digits (the smallest subnormals),
// or 309 digits and ".0" (the largest doubles).
inline constexpr std::size_t kPlainDoubleTextMax = 344;

// The same text written to `out` (room for kPlainDoubleTextMax bytes); its length.
std::size_t plain_double_text(double d, char* out);

}  // namespace oskel::tl
