#include "oskel/tl/data/export_event_text.h"

// Which branch below is compiled depends on whether a header exists, which a compiler cache in
// direct mode cannot see (it keys on the files that were included, not on those looked for).
// Naming __TIME__ in this comment makes ccache hash the preprocessed text instead.
#if __has_include("oskel/tl/clef/clef_document.h")
#include <sstream>

#include "oskel/tl/clef/clef_document.h"
#define OSKELTL_HAS_CLEF_OUTPUT 1
#else
#define OSKELTL_HAS_CLEF_OUTPUT 0
#endif

namespace oskel::tl {

#if OSKELTL_HAS_CLEF_OUTPUT

bool export_event_text_available() { return true; }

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

#else

namespace {
inline constexpr ErrorDomain kExportTextDomain{"export", ErrorCategory::kInternal};
}  // namespace

bool export_event_text_available() { return false; }

Result<std::string, UtilityError> export_event_text(std::uint64_t, std::string_view) {
  return fail(command_failed(
      "reading event JSON",
      Error(kExportTextDomain, 0, "the CLEF event output is not part of this build")));
}

#endif

}  // namespace oskel::tl
