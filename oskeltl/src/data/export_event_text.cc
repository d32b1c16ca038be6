#include "oskel/tl/data/export_event_text.h"

#include "oskel/tl/clef/clef_document.h"

namespace oskel::tl {

Result<void, UtilityError> export_event_text(std::uint64_t ticks, std::string_view payload,
                                             std::string& out) {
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
