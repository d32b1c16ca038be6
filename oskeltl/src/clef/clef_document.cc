/*
 * Turns a line of JSON text into an event, held as a tick count and a payload without its `@t`,
 * and turns such an event back into a document. There are two ways in. The general one parses the
 * line into values, sets `@t` apart and writes the rest out again. The short one copies the
 * members straight from the line, and tells its caller when the line does not suit it, so that the
 * caller can fall back on the general one. Both take their ticks from the same timestamp
 * conversion.
 */
#include "oskel/tl/clef/clef_document.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>
#include <vector>

#include "oskel/json/escape.h"
#include "oskel/json/pull_reader.h"
#include "oskel/std/platform/io_error.h"
#include "oskel/tl/clef/clef_error.h"
#include "oskel/tl/clef/clef_time.h"
#include "oskel/tl/clef/stored_form.h"
#include "oskel/value/json/read.h"
#include "oskel/value/json/write.h"

namespace oskel::tl {
namespace {

using json::JsonPullReader;
using json::JsonReadErrorKind;
using json::JsonReadResult;
using json::JsonValueKind;

// A number token as a value. An integer within the unsigned or the signed 64-bit range is a
// decimal; any other integer keeps its own text, which the store reads exactly. Every other
// number (a fraction, an exponent) is read as a double and kept as its shortest text in plain
// notation; one too small for a double is zero, one too large for it is refused.
JsonReadResult<value::Value> number_value(JsonPullReader& reader) {
  // Taken before the token is consumed, so that a refusal for magnitude points at the number and
  // not past it.
  const std::size_t at = reader.offset();
  const std::string_view token = OSKEL_TRY(reader.expect_number_text());
  const char* const first = token.data();
  const char* const last = token.data() + token.size();
  if (token.find_first_of(".eE") == std::string_view::npos) {
    if (token.front() == '-') {
      std::int64_t v = 0;
      // Both tests are needed: `ec` catches an integer out of range, `ptr` a token not read to its
      // end. 18446744073709551615 still becomes a decimal in the unsigned branch, while
      // 18446744073709551616 falls through to the text below.
      if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
        return value::Value::decimal(value::Decimal::from_i64(v));
      }
    } else {
      std::uint64_t v = 0;
      if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
        return value::Value::decimal(value::Decimal::from_u64(v));
      }
    }
    return value::Value::number_text(token);
  }
  auto text = stored_fraction_text(token);
  if (!text) {
    // The grammar admitted the token, so only its magnitude can be refused.
    return std::unexpected(
        reader.error_at(at, JsonReadErrorKind::InvalidValue, "number out of range"));
  }
  return value::Value::number_text(std::move(*text));
}

// The next value, whatever its kind; the reader bounds the nesting.
JsonReadResult<value::Value> any_value(JsonPullReader& reader) {
  const JsonValueKind kind = OSKEL_TRY(reader.peek_kind());
  switch (kind) {
    case JsonValueKind::Null: OSKEL_TRY(reader.expect_null()); return value::Value::null();
    case JsonValueKind::Bool: return value::Value::boolean(OSKEL_TRY(reader.expect_bool()));
    case JsonValueKind::Number: return number_value(reader);
    case JsonValueKind::String: return value::Value::string(OSKEL_TRY(reader.expect_string()));
    case JsonValueKind::Array: {
      OSKEL_TRY(reader.expect_array_begin());
      std::vector<value::Value> elements;
      while (OSKEL_TRY(reader.next_element())) elements.push_back(OSKEL_TRY(any_value(reader)));
      return value::Value::array(std::move(elements));
    }
    case JsonValueKind::Object: {
      OSKEL_TRY(reader.expect_object_begin());
      std::vector<value::Member> members;
      while (auto name = OSKEL_TRY(reader.next_member())) {
        // Worked out before the name is moved from, two lines down.
        const bool escape = value::Value::text_needs_escape(*name);
        value::Value v = OSKEL_TRY(any_value(reader));
        members.emplace_back(value::ShortStr::from_owned(std::move(*name)), escape, std::move(v));
      }
      // Members of a nested object are put in name order, unlike those at the top level, which
      // keep the order of the line (see `keep_last_of_repeated_names`).
      value::sort_members_keep_last(members);
      return value::Value::object(std::move(members));
    }
  }
  return value::Value::null();
}

// A name given more than once keeps its last value at the place of its first appearance; the
// later entries go. Repeats are rare, so the common case is one sort of positions and one pass.
void keep_last_of_repeated_names(std::vector<std::pair<std::string, value::Value>>& members) {
  if (members.size() < 2) return;
  std::vector<std::uint32_t> by_name(members.size());
  for (std::uint32_t i = 0; i < by_name.size(); ++i) by_name[i] = i;
  // Positions are sorted, not members, so the members' own order survives. The sort must be
  // stable: within a run of equal names the first position is then the first appearance and the
  // last one holds the value to keep.
  std::stable_sort(by_name.begin(), by_name.end(), [&](std::uint32_t a, std::uint32_t b) {
    return members[a].first < members[b].first;
  });
  std::vector<bool> gone(members.size(), false);
  bool any = false;
  // For a=1, b=2, a=3 the sorted positions are 0, 2, 1. The run of `a` covers 0 and 2, so member 0
  // takes the value 3 and member 2 is marked gone, which leaves a=3, b=2.
  for (std::size_t i = 0; i + 1 < by_name.size();) {
    std::size_t j = i + 1;
    while (j < by_name.size() && members[by_name[j]].first == members[by_name[i]].first) ++j;
    if (j - i > 1) {
      any = true;
      members[by_name[i]].second = std::move(members[by_name[j - 1]].second);
      for (std::size_t k = i + 1; k < j; ++k) gone[by_name[k]] = true;
    }
    i = j;
  }
  if (!any) return;
  std::size_t out = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (gone[i]) continue;
    // `out` never passes `i`, so no member still to be visited is overwritten; the test avoids
    // moving a member onto itself.
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.resize(out);
}

JsonReadResult<ClefMinusDocument> read_document(std::string_view line) {
  JsonPullReader reader(line, json::JsonPullOptions{.max_depth = kClefMaxDepth});
  OSKEL_TRY(reader.expect_object_begin("struct ClefMinusDocument"));
  ClefMinusDocument doc;
  // Kept apart from `doc.timestamp`, which stays empty after a null: a second `@t` is refused even
  // when the first was null.
  bool seen_timestamp = false;
  std::vector<std::pair<std::string, value::Value>> others;
  while (auto name = OSKEL_TRY(reader.next_member())) {
    if (*name == "@t") {
      if (seen_timestamp) {
        return std::unexpected(reader.error_at(reader.offset(), JsonReadErrorKind::DuplicateField,
                                               "duplicate field `@t`"));
      }
      seen_timestamp = true;
      if (OSKEL_TRY(reader.peek_kind()) == JsonValueKind::Null) {
        OSKEL_TRY(reader.expect_null());
      } else {
        doc.timestamp = OSKEL_TRY(reader.expect_string("a string"));
      }
      continue;
    }
    value::Value v = OSKEL_TRY(any_value(reader));
    others.emplace_back(std::move(*name), std::move(v));
  }
  // The line must hold one object and nothing more, so content after the closing brace is an
  // error.
  OSKEL_TRY(reader.expect_end());
  keep_last_of_repeated_names(others);
  doc.rest = std::move(others);
  return doc;
}

// `first` is true when no member stands before these in `out`. `payload_json` passes true;
// `append_json` passes false, because it has already written `@t`.
void append_members(const ClefMinusDocument& doc, std::string& out, bool first) {
  for (const auto& [name, v] : doc.rest) {
    if (!first) out.push_back(',');
    first = false;
    json::append_json_string(name, out);
    out.push_back(':');
    value::write_json_value(v, out);
  }
}

Error time_failure(ClefError::Kind context, Error cause) {
  return ClefError::context(context, std::move(cause));
}

}  // namespace

// A linear search. The pointer leads into `rest`, so it lasts only until `rest` is reallocated or
// the member is removed. In a parsed document `@t` is not found here, since it is held in
// `timestamp`.
value::Value* ClefMinusDocument::find(std::string_view name) {
  for (auto& [n, v] : rest) {
    if (n == name) return &v;
  }
  return nullptr;
}

const value::Value* ClefMinusDocument::find(std::string_view name) const {
  // The cast is sound because the other overload changes nothing, and the result becomes const
  // again on return.
  return const_cast<ClefMinusDocument*>(this)->find(name);
}

Result<ClefMinusDocument> ClefMinusDocument::parse(std::string_view line) {
  auto doc = read_document(line);
  if (!doc) return fail(doc.error().to_error());
  return std::move(*doc);
}

Result<ClefMinusDocument> ClefMinusDocument::parse(std::string_view line,
                                                   std::uint64_t line_number) {
  auto doc = read_document(line);
  if (!doc) {
    // The reader saw the line alone, so its position is on the reader's first line.
    json::JsonTextPosition at = doc.error().position();
    // Only the line is replaced; the rest of the position already fits the caller's file.
    at.line = line_number;
    return fail(json::JsonReadError(doc.error().kind(), doc.error().sentence(), at).to_error());
  }
  return std::move(*doc);
}

// Leaves `@t` out, since a stored event carries its time as ticks. A document with no other
// members gives `{}`.
std::string ClefMinusDocument::payload_json() const {
  std::string out;
  out.reserve(128);
  out.push_back('{');
  append_members(*this, out, true);
  out.push_back('}');
  return out;
}

// Adds to what `out` already holds. A missing timestamp is written as null, which `read_document`
// reads back as missing.
void ClefMinusDocument::append_json(std::string& out) const {
  out.append("{\"@t\":");
  if (timestamp) {
    json::append_json_string(*timestamp, out);
  } else {
    out.append("null");
  }
  append_members(*this, out, false);
  out.push_back('}');
}

Result<void> ClefMinusDocument::write_json(std::ostream& out) const {
  std::string text;
  text.reserve(128);
  append_json(text);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // The stream reports only that it failed, not why, so a general I/O error stands in for the
  // cause.
  if (!out) return fail(io_error_from_errno(EIO));
  return {};
}

Result<std::uint64_t> StoredEvent::timestamp_ticks(std::string_view timestamp) {
  using Kind = ClefError::Kind;
  auto instant = parse_clef_date_time(timestamp);
  if (!instant) return fail(time_failure(Kind::ReadingEventJson, std::move(instant).error()));
  auto ticks = instant_to_ticks(*instant);
  if (!ticks) return fail(time_failure(Kind::ConvertingTimestamp, std::move(ticks).error()));
  return *ticks;
}

Result<StoredEvent> StoredEvent::from_clef(const ClefMinusDocument& document,
                                           std::uint64_t pass_through) {
  using Kind = ClefError::Kind;
  // True both for a line without `@t` and for one where it is null.
  if (!document.timestamp) {
    return fail(time_failure(Kind::FormattingPayload, ClefError::error(Kind::MissingTimestamp)));
  }
  const std::uint64_t ticks = OSKEL_TRY(timestamp_ticks(*document.timestamp));
  return StoredEvent{ticks, document.payload_json(), pass_through};
}

// On false the line has to go through `parse` and `from_clef` instead; `event.payload` is then
// empty, and the ticks and `pass_through` keep their earlier values.
Result<bool> StoredEvent::from_stored_form_line(std::string_view line, std::uint64_t pass_through,
                                                StoredEvent& event,
                                                std::vector<StoredFormMember>& members) {
  event.payload.clear();
  const std::optional<std::uint64_t> ticks =
      OSKEL_TRY(append_stored_form_line(line, event.payload, members));
  if (!ticks) return false;
  event.ticks = *ticks;
  event.pass_through = pass_through;
  return true;
}

// Has three outcomes: ticks when the line was copied, no value when it does not suit this route,
// and an error when its timestamp cannot be converted. In the last two `out` is cut back to its
// length at entry, so a caller can gather many payloads in one string.
Result<std::optional<std::uint64_t>> StoredEvent::append_stored_form_line(
    std::string_view line, std::string& out, std::vector<StoredFormMember>& members) {
  const std::size_t mark = out.size();
  const auto refuse = [&]() -> std::optional<std::uint64_t> {
    out.resize(mark);
    return std::nullopt;
  };
  if (!append_stored_form_members(line, "@t", out, members)) return refuse();
  const StoredFormMember* timestamp = nullptr;
  for (const StoredFormMember& m : members) {
    if (m.name == "@t") {
      timestamp = &m;
      break;
    }
  }
  if (timestamp == nullptr || !timestamp->plain_string) return refuse();
  // The value still has its quotes, which are dropped here; being a plain string, it can be handed
  // on without building a new one.
  const std::string_view text = timestamp->value.substr(1, timestamp->value.size() - 2);
  auto ticks = timestamp_ticks(text);
  if (!ticks) {
    out.resize(mark);
    return fail(std::move(ticks).error());
  }
  // The members came with a comma each: the first becomes the opening brace.
  if (out.size() == mark) {
    out.append("{}");
  } else {
    // With `,"a":1` appended after `mark`, overwriting the comma and adding a brace gives
    // `{"a":1}` without shifting any text.
    out[mark] = '{';
    out.push_back('}');
  }
  return *ticks;
}

Result<ClefMinusDocument> StoredEvent::to_clef(std::uint64_t ticks, std::string_view payload) {
  auto parsed = ClefMinusDocument::parse(payload);
  if (!parsed) {
    return fail(ClefError::context(ClefError::Kind::ReadingEventJson, std::move(parsed).error()));
  }
  ClefMinusDocument doc = std::move(*parsed);
  // A timestamp in the payload itself wins over `ticks`.
  if (!doc.timestamp) doc.timestamp = format_utc_date_time(ticks_to_utc(ticks));
  if (value::Value* st = doc.find("@st")) {
    const value::Value& v = *st;
    if (v.is_decimal()) {
      // A copy, so it stays usable while `*st` is replaced below.
      const value::Decimal d = v.as_decimal();
      // Only a whole number from 0 to the unsigned 64-bit maximum can be ticks; a negative,
      // fractional or larger `@st` is left as it is.
      if (d.scale() == 0 && !d.negative() && d.coefficient() <= UINT64_MAX) {
        *st = value::Value::string(
            format_utc_date_time(ticks_to_utc(static_cast<std::uint64_t>(d.coefficient()))));
      }
    }
  }
  return doc;
}

Result<ClefMinusDocument> StoredEvent::to_clef(std::uint64_t ticks, std::string&& payload) {
  // Takes the text over and keeps it alive while the other overload reads it through a view.
  const std::string owned = std::move(payload);
  return to_clef(ticks, std::string_view(owned));
}

}  // namespace oskel::tl
