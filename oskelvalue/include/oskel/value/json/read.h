#pragma once

// The trusting reader of stored JSON text: text the engine wrote itself, or that passed the
// ingestion check. It builds values as cheaply as possible: strings and number texts stay views of
// the text wherever nothing needs unescaping, containers are read from the node tape of the
// structural scan, and numbers are converted 8 digits at a time.
//
// Nothing here fails: text that is not what the reader expects degrades (a string that is not
// UTF-8 reads as the empty string, a container the scanner refuses reads as an empty container, a
// number text outside the stored form stays number text).
//
// Values returned here borrow the text and the scanner's tape: they are valid while both are
// (until the scanner is reset or the text released). Use Value::to_owned to keep one longer.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/json/cow_text.h"
#include "oskel/json/number.h"
#include "oskel/json/tape.h"
#include "oskel/value/value/value.h"

namespace oskel::value {

using json::JsonNodeTape;
using json::JsonScanner;
using json::JsonTapeKind;
using json::JsonTapeNode;
using json::ScannedJsonText;

// A container of a scanned text: a view of its text and of the tape.
struct JsonContainerView {
  uint32_t start = 0;   // offset of the opening bracket
  uint32_t length = 0;  // bytes up to and including the closing bracket
  const char* text = nullptr;
  size_t text_length = 0;
  const JsonNodeTape* tape = nullptr;
  uint16_t count = 0;  // members of an object, elements of an array
  uint8_t non_empty = 0;
  uint32_t first_child = 0;  // tape index of the first member name or element
};

// A value of scanned text, not yet converted.
struct JsonLazyValue {
  JsonTapeKind kind = JsonTapeKind::Null;
  bool boolean = false;
  // String: the body without quotation marks; number: the token.
  std::string_view text;
  // String: the body may hold escapes.
  bool escaped = false;
  // Object or array.
  JsonContainerView container;
  // Set for a top-level container read straight from strictly compact text, without the tape:
  // then `container` spans the text with the member or element count, but its tape is a shared
  // empty one (never refused), and `ready` holds the value until the first to_value takes it
  // (later calls read the text again).
  bool direct = false;
  mutable Value ready = Value::absent();

  // Always a value; never fails.
  Value to_value() const;
};

// Looks at the first byte: "" -> null; '"' -> a string (null when there is no closing quotation
// mark); '[' and '{' -> a container, read at once when the text is strictly compact (see
// `direct`), else scanned into `scanner`; 't' / 'f' -> true / false; 'n' ->
// null (the rest of a literal is not looked at); anything else -> a number whose text is the
// whole text.
JsonLazyValue read_json_value_trusting(std::string_view text, JsonScanner& scanner);

// Scans an object / array text into `scanner`; a refused text gives an empty container.
JsonContainerView parse_json_object_view(std::string_view text, JsonScanner& scanner);
JsonContainerView parse_json_array_view(std::string_view text, JsonScanner& scanner);

// The view of a scanned top-level object or array.
JsonContainerView top_level_object_view(const ScannedJsonText& scanned);
JsonContainerView top_level_array_view(const ScannedJsonText& scanned);

// The lazy value of tape entry `index` of a scanned text.
JsonLazyValue lazy_value_at(const char* text, size_t text_length, const JsonNodeTape& tape,
                            uint32_t index);
// Converts tape entry `index` (views into the text and tape).
Value tape_value_at(const char* text, size_t text_length, const JsonNodeTape& tape, uint32_t index);

// A string value from a body that was borrowed (StrView when valid UTF-8, needs_escape clear) or
// unescaped into an owned text (inline up to 15 bytes, else Str; needs_escape set). Invalid UTF-8
// reads as the empty string.
Value json_text_to_string_value(json::CowText text);

// A member name from a tape string entry: borrowed when it had no escapes, else inline up to 15
// bytes or boxed; its needs_escape flag is set exactly when it had escapes.
struct JsonMemberName {
  ShortStr name;
  bool needs_escape = false;
};
JsonMemberName tape_member_name(const char* text, const JsonTapeNode& entry);

// The number-text rule: a decimal, an unsigned integer or the text (as a view), by
// json::classify_stored_number.
Value number_text_to_value(std::string_view text);

// Sorts a member run by name (byte order, then length) keeping, for equal names, the member added
// last. Cheap when the run is already sorted with unique names.
void sort_members_keep_last(std::vector<Member>& members);

// Reads every top-level member of a scanned object into `scratch` (cleared first), sorted by
// name, a later equal name replacing an earlier one; returns a Value::ObjectView of `scratch`.
// An empty or refused scan gives an empty object.
Value read_scanned_object_members(const ScannedJsonText& scanned, std::vector<Member>& scratch);

}  // namespace oskel::value
