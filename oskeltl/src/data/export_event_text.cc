#include "oskel/tl/data/export_event_text.h"

#include <sstream>

#include "oskel/tl/clef/clef_document.h"

namespace oskel::tl {

Result<std::string, UtilityError> export_event_text(std::uint64_t ticks, std::string_view payload) {
  auto doc = StoredEvent::to_clef(ticks, payload);
  if (!doc) {
    // The conversion's error already is the "reading event JSON" sentence around its cause.
    const Error& e = doc.error();
    return fail(command_failed("reading event JSON", e.has_cause() ? e.cause() : e));
  }
  std::ostringstream out;
  if (auto written = doc->write_json(out); !written) {
    return fail(command_failed("writing JSON", written.error()));
  }
  return std::move(out).str();
}

}  // namespace oskel::tl
