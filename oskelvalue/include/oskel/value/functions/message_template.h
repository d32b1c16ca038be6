#pragma once

// Message templates of structured log events: "User {Name} logged in after {Elapsed:0.00} ms".
//
// `kiv_structuredmessage` takes an event object and returns its template ("@mt") broken into
// fragments, in template order: a string per literal run, and per hole an object with
//   "name"       the property name (without a leading "@" or "$"),
//   "raw"        the hole exactly as written, braces included,
//   "value"      a copy of the event's member of that name, when the event has one,
//   "formatted"  a preformatted text: for a hole with a format specifier, the next entry of the
//                event's renderings ("@r", one per format-bearing hole, in order) when that entry
//                is a string; for a hole without one, the JSON text of a number value that a
//                client could not show exactly as a double (a fraction, an integer beyond ±2^53,
//                a number kept as text, a 128-bit integer).
// The function never substitutes values into the text; a client renders the fragments.
//
// Literal braces: "{{" gives "{", "}}" and a lone "}" give "}"; a brace run that is not a valid
// hole ("{}", "{ x }", "{x" without a closing brace) stays literal text. Adjacent literal
// fragments are not merged ("a}}b" gives "a", "}", "b").
//
// Every string produced is inline up to 15 bytes, owned beyond, and has needs_escape set.

#include <optional>
#include <string_view>

#include "oskel/value/value/value.h"

namespace oskel::value {

// The fragment array of an event's message template; undefined when the argument is not an
// object or its "@mt" member is missing or not a string. Never fails.
Value fn_kiv_structuredmessage(Value event);

// One hole, as the property parser reads it.
struct TemplateHole {
  std::string_view name;  // a view into the hole text
  bool has_format = false;
};

// Reads a complete hole text ("{" ... "}") as a property: an optional "@" or "$", a name of
// Unicode word characters (letters, marks, decimal digits, connector punctuation), an optional
// alignment (",-5", matched and ignored), an optional ":" and a format without "]"; nothing when
// the text is not such a hole.
std::optional<TemplateHole> parse_template_hole(std::string_view hole);
// The same, always through the compiled pattern (the reference the plain-ASCII reading of
// parse_template_hole is checked against).
std::optional<TemplateHole> parse_template_hole_by_pattern(std::string_view hole);

}  // namespace oskel::value
