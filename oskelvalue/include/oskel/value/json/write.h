#pragma once

// The one compact JSON writer: values become JSON text with no whitespace at all, appended to a
// caller-owned byte buffer. Strings and member names whose needs_escape flag is clear are copied
// unexamined. Writing never fails.

#include <span>
#include <string>
#include <string_view>

#include "oskel/value/value/value.h"

namespace oskel::value {

// Appends the value's JSON text. The value must be present.
void write_json_value(const Value& value, std::string& out);
void write_json_array_value(std::span<const Value> elements, std::string& out);
void write_json_object_value(std::span<const Member> members, std::string& out);
// Appends the bytes with JSON string escapes (no enclosing quotation marks).
void escape_json_text(std::string_view text, std::string& out);
void write_json_decimal(const Decimal& d, std::string& out);
void write_json_uint128(u128 v, std::string& out);
// Each value as one framed column: an absent value as the byte `absent_mark`, any other as the
// byte `text_mark`, the length of its JSON text as 32-bit little-endian, then the text.
void write_json_framed_columns(std::span<const Value> values, uint8_t absent_mark,
                               uint8_t text_mark, std::string& out);
// A new text holding the value's JSON; stops the program with "JSON is always valid UTF8" when
// the result is not UTF-8.
std::string write_json_string(const Value& value);

}  // namespace oskel::value
