#pragma once

// Lenient unescaping of stored JSON string bodies (without their quotation marks).
//
// Stored text passed the strict grammar when it was ingested, so this never fails: an escape of
// an unknown byte keeps the byte and drops the backslash, a \u escape that is not four hexadecimal
// digits is copied literally, a lone surrogate is dropped, and a surrogate pair that does not pair
// leaves the second escape's digits in the text. The result is not checked for UTF-8; the
// conversion to a string value does that.

#include <string_view>

#include "oskel/json/cow_text.h"

namespace oskel::json {

// The body itself, borrowed, when it holds no backslash; otherwise an owned unescaped copy.
// Bodies of 33 bytes or more are searched 32 bytes at a time on AVX2 processors.
CowText unescape_json_string(std::string_view body);

namespace detail {
// The two search paths, for tests.
CowText unescape_json_string_bytes(std::string_view body);
CowText unescape_json_string_blocks(std::string_view body);
}  // namespace detail

}  // namespace oskel::json
