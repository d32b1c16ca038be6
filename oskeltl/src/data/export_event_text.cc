#include "oskel/tl/data/export_event_text.h"

#include <cstring>
#include <vector>

#include "oskel/tl/clef/clef_document.h"
#include "oskel/tl/clef/clef_time.h"
#include "oskel/tl/clef/stored_form.h"

namespace oskel::tl {
namespace {

// A payload whose members can be written in the stored form here and that holds neither "@t"
// nor a numeric "@st" is written without a value tree: "@t" from the key, then the payload's own
// members, copied as they are when they are in the stored form already (what the ingest stores
// always is). On false `out` is as it was.
bool append_stored_form(std::uint64_t ticks, std::string_view payload, std::string& out) {
  thread_local std::vector<StoredFormMember> members;
  const std::size_t start = out.size();
  char line_start[7 + kUtcDateTimeMaxLength + 1];
  std::memcpy(line_start, "{\"@t\":\"", 7);
  std::size_t n = 7 + write_utc_date_time(ticks, line_start + 7);
  line_start[n++] = '"';
  out.append(line_start, n);
  bool taken = append_stored_form_members(payload, {}, out, members);
  for (std::size_t i = 0; taken && i < members.size(); ++i) {
    const StoredFormMember& m = members[i];
    if (m.name == "@t") taken = false;
    if (m.name == "@st" && (m.first() == '-' || (m.first() >= '0' && m.first() <= '9'))) {
      taken = false;
    }
  }
  if (!taken) {
    out.resize(start);
    return false;
  }
  out.push_back('}');
  return true;
}

}  // namespace

Result<void, UtilityError> export_event_text(std::uint64_t ticks, std::string_view payload,
                                             std::string& out) {
  if (append_stored_form(ticks, payload, out)) return {};
  auto doc = StoredEvent::to_clef(ticks, payload);
  if (!doc) {
    // The conversion's error already is the "reading event JSON" sentence around its cause.
    const Error& e = doc.error();
    return fail(command_failed("reading event JSON", e.has_cause() ? e.cause() : e));
  }
  doc->append_json(out);
  return {};
}

}  // namespace oskel::tl
