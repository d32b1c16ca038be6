/*
 * Turns a corruption report into one line of text, a kind name followed by the fields that matter
 * for it. The tag picks a row of a constant table, and the row's flags decide which members are
 * printed and where. The info's text wraps the kind's text and adds the recover value.
 */
#include "oskel/bytes/persistent/stable_span/stable_span_error.h"

#include <string_view>

namespace oskel::bytes {
namespace {

// `actual` has two flags because its place differs: it leads for some kinds but follows `expected`
// for TruncatedPayload.
struct KindRow {
  std::string_view name;
  // Which fields the kind shows, in order.
  bool actual_first, header_start, expected, actual_last, error;
};

// In the order of StableSpanCorruptionKind::Tag.
constexpr KindRow kKindRows[] = {
    {"InvalidFileHeader", true, false, false, false, false},
    {"TruncatedTimestamp", false, true, false, false, false},
    {"ZeroTimestamp", false, true, false, false, false},
    {"DuplicateTimestamp", false, true, false, false, false},
    {"OutOfOrderTimestamp", false, true, false, false, false},
    {"OutOfBoundsTimestamp", false, true, false, false, false},
    {"InvalidChunkIdent", true, true, false, false, false},
    {"OrphanedTrailingChunk", false, true, false, false, false},
    {"TruncatedChunkPayloadLength", false, true, false, false, false},
    {"TruncatedBackref", false, true, false, false, false},
    {"InvalidBackref", false, true, false, false, false},
    {"InvalidAlignment", false, true, false, false, false},
    {"TruncatedPayload", false, true, true, true, false},
    {"CorruptPayload", false, false, false, false, true},
    {"NonzeroPadding", false, true, false, false, false},
    {"TruncatedPadding", false, true, false, false, false},
};

}  // namespace

std::string StableSpanCorruptionKind::debug() const {
  // The tag is an index with no range check, so a new tag needs its row at the same position.
  const KindRow& row = kKindRows[static_cast<int>(tag)];
  std::string out(row.name);
  std::string fields;
  auto add = [&](std::string_view name, const std::string& value) {
    // The first field opens the brace and later ones add a comma, as in `TruncatedPayload {
    // header_start: 64, expected: 10, actual: 4 }`.
    fields += fields.empty() ? " { " : ", ";
    fields += name;
    fields += ": ";
    fields += value;
  };
  if (row.actual_first) add("actual", std::to_string(actual));
  if (row.header_start) add("header_start", std::to_string(header_start));
  if (row.expected) add("expected", std::to_string(expected));
  if (row.actual_last) add("actual", std::to_string(actual));
  // An absent error still prints, as None.
  if (row.error) add("error", error ? error_debug(*error) : std::string("None"));
  if (!fields.empty()) out += fields + " }";
  return out;
}

std::string StableSpanCorruptionInfo::debug() const {
  return "StableSpanCorruptionInfo { kind: " + kind.debug() +
         ", recover: " + std::to_string(recover) + " }";
}

}  // namespace oskel::bytes
