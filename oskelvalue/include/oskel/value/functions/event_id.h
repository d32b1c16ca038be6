#pragma once

// Event ids and event properties.
//
// Every stored event has a 128-bit id, high × 2^64 + low. Towards users it is written as the text
// "event-" followed by 32 hexadecimal digits spelling 16 bytes, two digits per byte:
//   bytes 0-3   bits 0-31 of the high half, most significant byte first
//   bytes 4-5   bits 32-47 of the high half, most significant byte first
//   bytes 6-7   bits 48-63 of the high half, most significant byte first
//   bytes 8-15  the low half, least significant byte first
// (the byte order of a 16-byte identifier whose first fields are a 32-bit and two 16-bit
// big-endian integers). Written ids use lower-case digits; read ids accept either case; the
// prefix must be lower case.
//
// Example: high 0x0123456789ABCDEF, low 0x0011223344556677 is
// "event-89abcdef456701237766554433221100".

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "oskel/value/value/value.h"

namespace oskel::value {

inline constexpr size_t kEventIdTextLength = 38;
inline constexpr std::string_view kZeroEventIdText = "event-00000000000000000000000000000000";

struct EventIdHalves {
  uint64_t high = 0;
  uint64_t low = 0;
  friend bool operator==(const EventIdHalves&, const EventIdHalves&) = default;
};

// The 38-byte text of an id.
std::array<char, kEventIdTextLength> format_event_id(EventIdHalves id);
// The halves an id text spells; nothing unless the text is exactly "event-" and 32 hexadecimal
// digits.
std::optional<EventIdHalves> parse_event_id_text(std::string_view text);

// The halves of an id text held in a string value, as decimal numbers (scale 0): nothing for any
// other value or text. The value is consumed.
std::optional<std::pair<Value, Value>> parse_event_id(Value text);

// The id text of an id number (a 128-bit integer, or an integral non-negative decimal), as an
// owned string with needs_escape clear; the zero id text (a borrowed static string) for every
// other value, negative zero and fractions included.
Value fn_kiv_id(Value id);
// The low half of an id text, as a decimal; undefined when the value is not an id text.
Value fn_kiv_arrived(Value text);
// The user properties of an event object: members whose names start with "@" (the event's own
// fields such as "@mt") are dropped, except that a name starting with "@@" is kept with one "@"
// removed ("@@x" becomes "@x"); every other member is kept as it is. An owned object; an empty one
// for a value that is not an object.
Value fn_kiv_properties(Value event);

}  // namespace oskel::value
