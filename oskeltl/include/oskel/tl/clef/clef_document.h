#pragma once

// One CLEF event: a JSON object whose reserved property "@t" holds the event's timestamp.
//
// `ClefMinusDocument` is a parsed line with "@t" set apart from all other top-level properties;
// `StoredEvent` is the form the event stream stores, the timestamp in ticks (clef_time.h) and the
// JSON text of the other properties. Values of the properties are document values: integers that
// fit 64 bits are decimals, longer integers keep their own text, and every other number (a
// fraction, an exponent) is read as a double and held as the shortest text that reads back as
// it, in plain notation (a stored document holds no exponent; a magnitude below the doubles' is
// zero, one above them is refused); nested objects keep their members in name order, a repeated
// name keeping its last value.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/std/error.h"
#include "oskel/tl/clef/stored_form.h"
#include "oskel/value/value/value.h"

namespace oskel::tl {

// Objects and arrays open at once in a line, its own object included.
inline constexpr std::uint32_t kClefMaxDepth = 128;

struct ClefMinusDocument {
  // The text of "@t"; none when the property is missing or null.
  std::optional<std::string> timestamp;
  // Every other top-level property, in the order of its first appearance in the line; a name
  // given more than once keeps its last value there. The order is the line's, so a document is
  // stored and exported the same way by every process.
  std::vector<std::pair<std::string, value::Value>> rest;

  // The value of the top-level property `name` (not "@t"), or null.
  value::Value* find(std::string_view name);
  const value::Value* find(std::string_view name) const;

  // One line without its terminator. The JSON reader's errors (with line and column): not an
  // object ("expected struct ClefMinusDocument"), an "@t" that is neither a string nor null, a
  // second "@t", text after the object, nesting beyond kClefMaxDepth.
  static Result<ClefMinusDocument> parse(std::string_view line);
  // The same for line `line_number` of a file: the errors name that line, not the first.
  static Result<ClefMinusDocument> parse(std::string_view line, std::uint64_t line_number);

  // The rest as one compact JSON object: top-level members in their order, "{}" when empty.
  std::string payload_json() const;

  // The document as one compact JSON object, "@t" first (null when absent); no line break.
  // Errors of the stream are I/O errors.
  Result<void> write_json(std::ostream& out) const;
  // The same text appended to `out`.
  void append_json(std::string& out) const;
};

struct StoredEvent {
  std::uint64_t ticks = 0;
  std::string payload;
  // Carried through unchanged (the low half of the record key).
  std::uint64_t pass_through = 0;

  // "formatting event payload" around "missing @t" when there is no "@t"; "reading event JSON"
  // around the date-time error when "@t" does not parse; "converting timestamp" around it for an
  // instant before year 1.
  static Result<StoredEvent> from_clef(const ClefMinusDocument& document,
                                       std::uint64_t pass_through);

  // The same conversion of a line without a value tree (stored_form.h): for a line whose
  // members can be written in the stored form there and whose "@t" is a string without escapes,
  // the payload is the line's other members in their order, nested objects in name order and
  // numbers in their stored texts; a text the ingest's check of stored JSON accepts. False for
  // any other line, whose event the caller converts through ClefMinusDocument (`event` then
  // holds no meaning); the timestamp's errors are those of from_clef. `event` and `members` are
  // reused from line to line.
  static Result<bool> from_stored_form_line(std::string_view line, std::uint64_t pass_through,
                                            StoredEvent& event,
                                            std::vector<StoredFormMember>& members);

  // The same conversion appending the payload to `out` and giving the event's ticks; none for a
  // line converted through ClefMinusDocument, `out` then as it was (on an error too).
  static Result<std::optional<std::uint64_t>> append_stored_form_line(
      std::string_view line, std::string& out, std::vector<StoredFormMember>& members);

  // The ticks of an "@t" text, with the errors from_clef gives for it.
  static Result<std::uint64_t> timestamp_ticks(std::string_view timestamp);

  // The stored event back as a document: "@t" from the ticks unless the payload holds one (kept
  // as stored), and an "@st" that is a non-negative 64-bit integer replaced by its date-time
  // text. A payload that is not a CLEF object fails under "reading event JSON".
  static Result<ClefMinusDocument> to_clef(std::uint64_t ticks, std::string_view payload);
  static Result<ClefMinusDocument> to_clef(std::uint64_t ticks, std::string&& payload);
};

}  // namespace oskel::tl
