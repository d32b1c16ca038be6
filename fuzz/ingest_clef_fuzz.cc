// CLEF lines from outside, split at line feeds and each converted as the ingest converts it: the
// stored-form copy first, the value tree for a line the copy refuses. A line the copy takes must
// give the bytes and ticks the value tree gives; an accepted line's payload must be one the
// store's check takes and its reader reads; and the exported text of the event, converted again,
// must give the same event. Date-time texts alone go through their parser and back, and each line
// is also read by the export as if it were a stored payload.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/json/validate.h"
#include "oskel/tl/clef/clef_document.h"
#include "oskel/tl/clef/clef_time.h"
#include "oskel/tl/clef/stored_form.h"
#include "oskel/tl/data/export_event_text.h"
#include "oskel/value/json/read_complete.h"

namespace {

using oskel::tl::ClefMinusDocument;
using oskel::tl::StoredEvent;
using oskel::tl::StoredFormMember;

struct Converted {
  std::uint64_t ticks = 0;
  std::string payload;
  bool copied = false;
};

// The ingest's conversion of one line without its terminator; none for a refused line.
std::optional<Converted> convert(std::string_view text) {
  std::vector<StoredFormMember> members;
  Converted c;
  auto copied = StoredEvent::append_stored_form_line(text, c.payload, members);
  auto document = ClefMinusDocument::parse(text);
  std::optional<Converted> tree;
  if (document) {
    if (auto event = StoredEvent::from_clef(*document, 0)) {
      if (oskel::json::validate_ingested_json_object(event->payload)) {
        tree = Converted{event->ticks, std::move(event->payload), false};
      }
    }
  }
  if (!copied) {
    // The timestamp's errors are those of the value tree's conversion.
    if (tree) std::abort();
    return std::nullopt;
  }
  if (!*copied) return tree;
  // A line the copy takes is one the value tree takes, with the same bytes.
  if (!tree || tree->ticks != **copied || tree->payload != c.payload) std::abort();
  c.ticks = **copied;
  c.copied = true;
  return c;
}

// The top-level members of a payload in name order; none when the scanner refuses the text.
std::optional<std::vector<std::pair<std::string_view, std::string_view>>> sorted_members(
    std::string_view payload) {
  std::vector<StoredFormMember> members;
  std::string out;
  if (!oskel::tl::append_stored_form_members(payload, {}, out, members)) return std::nullopt;
  std::vector<std::pair<std::string_view, std::string_view>> list;
  for (const StoredFormMember& m : members) list.emplace_back(m.name, m.value);
  std::sort(list.begin(), list.end());
  return list;
}

// Whether the export rewrites the payload: a top-level "@st" number becomes a date-time text.
bool has_numeric_st(std::string_view payload) {
  auto document = ClefMinusDocument::parse(payload);
  if (!document) return false;
  const oskel::value::Value* st = document->find("@st");
  return st != nullptr && (st->is_decimal() || st->is_uint128() || st->is_number_text());
}

void check_line(std::string_view text) {
  const std::optional<Converted> event = convert(text);
  if (!event) return;
  if (!oskel::json::check_ingested_json_object(event->payload).accepted()) std::abort();
  if (!oskel::value::parse_json_bytes(event->payload)) std::abort();
  std::string exported;
  if (!oskel::tl::export_event_text(event->ticks, event->payload, exported)) std::abort();
  if (has_numeric_st(event->payload)) return;
  const std::optional<Converted> again = convert(exported);
  if (!again || again->ticks != event->ticks) std::abort();
  if (again->payload == event->payload) return;
  // The export does not promise the order of the top-level members.
  const auto a = sorted_members(event->payload);
  const auto b = sorted_members(again->payload);
  if (!a || !b || *a != *b) std::abort();
}

void check_date_time(std::string_view text) {
  auto instant = oskel::tl::parse_clef_date_time(text);
  if (!instant) return;
  auto ticks = oskel::tl::instant_to_ticks(*instant);
  if (!ticks) return;
  const std::string formatted = oskel::tl::format_utc_date_time(oskel::tl::ticks_to_utc(*ticks));
  char written[oskel::tl::kUtcDateTimeMaxLength];
  const std::size_t n = oskel::tl::write_utc_date_time(*ticks, written);
  if (std::string_view(written, n) != formatted) std::abort();
  auto back = oskel::tl::parse_clef_date_time(formatted);
  if (!back) std::abort();
  auto back_ticks = oskel::tl::instant_to_ticks(*back);
  if (!back_ticks || *back_ticks != *ticks) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const std::size_t feed = input.find('\n');
    std::string_view line = input.substr(0, feed);
    input = feed == std::string_view::npos ? std::string_view() : input.substr(feed + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    check_line(line);
    check_date_time(line);
    // The line as stored bytes read back by the export: any bytes give a text or an error.
    std::string exported;
    (void)oskel::tl::export_event_text(line.size() * 0x9E3779B97F4A7C15ull, line, exported);
  }
  return 0;
}
