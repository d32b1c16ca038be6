#pragma once

// The complete-grammar reader that builds document values from JSON text that comes from outside
// the engine (documents written through the C interface, the `fromjson` built-in, JSON constants
// of the expression language). It shares its steps, nesting limit and errors with the scanning
// form used by the ingestion check (oskel/json/grammar.h, oskel/json/validate.h).
//
// Strings without escapes become StrView values that borrow the input (needs_escape clear);
// strings with escapes become InlineStr (at most 15 bytes) or Str, with needs_escape set. Numbers
// become decimals, unsigned integers or number-text views of the input. Objects keep their
// members sorted by name, a repeated name keeping its last value. Use Value::into_owned_tree to
// keep a result beyond the input.

#include <cstdint>
#include <string_view>

#include "oskel/json/grammar.h"
#include "oskel/std/error.h"
#include "oskel/value/value/value.h"

namespace oskel::value {

using json::JsonGrammarError;
template <class T>
using JsonResult = json::JsonResult<T>;

struct JsonParsedValue {
  Value value;
  std::string_view rest;  // behind the value and the whitespace that follows it
};

// The value step at `depth` (the top-level value is at depth 1; a depth above 96 fails with
// `Limit` before anything is read).
JsonResult<JsonParsedValue> json_grammar_parse_value(std::string_view in, uint32_t depth);
// The array and object steps, from their opening bracket; `depth` is the depth of their contents.
JsonResult<JsonParsedValue> json_grammar_parse_array(std::string_view in, uint32_t depth);
JsonResult<JsonParsedValue> json_grammar_parse_object(std::string_view in, uint32_t depth);
// One value at depth 1 and nothing after it but whitespace (else `Unexpected` with the first
// remaining byte).
JsonResult<Value> json_grammar_parse_complete(std::string_view in);
// The value a number token denotes (a decimal, an unsigned integer or a number-text view).
Value json_number_to_value(const json::JsonNumber& number);

// Checks the bytes are UTF-8 (else the UTF-8 error) and reads them with
// json_grammar_parse_complete; a grammar error becomes the general error with its display text.
Result<Value> parse_json_bytes(std::string_view bytes);

// The number value that a whole string value spells as a JSON number, made independent of the
// string's storage; absent when the value is not a string or the text is not exactly one number.
Value parse_number_from_string_value(Value text);

}  // namespace oskel::value
