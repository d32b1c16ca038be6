#pragma once

// The CLEF text of one stored event, as the export writes it: the stored JSON and its key's
// timestamp turned back into a CLEF document ("@t" first) and written as compact JSON. The
// conversion is the CLEF module's; this is the one place the export meets it.

#include <cstdint>
#include <string>
#include <string_view>

#include "oskel/std/error.h"
#include "oskel/tl/utility_error.h"

namespace oskel::tl {

// Appends the compact JSON of the event's CLEF document, without a line end, to `out` (the
// export reuses one buffer for all its lines). Stored bytes that do not parse fail with
// `CommandFailed` "reading event JSON" and leave `out` as it was.
Result<void, UtilityError> export_event_text(std::uint64_t ticks, std::string_view payload,
                                             std::string& out);

}  // namespace oskel::tl
