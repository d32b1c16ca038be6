#pragma once

// Event timestamps of CLEF documents: the "@t" text read as an RFC 3339 date-time, its ticks
// (100-nanosecond intervals since 0001-01-01T00:00:00Z, unsigned 64 bits; not the store's tick
// interval), and ticks written back as a date-time text.

#include <cstdint>
#include <string>
#include <string_view>

#include "oskel/std/error.h"
#include "oskel/value/value/date_time.h"

namespace oskel::tl {

// Reads `text` as a date-time and gives its instant in UTC. Accepted: "YYYY-MM-DD" (or the
// expanded year that format_utc_date_time writes after 9999: a sign and four to nine digits, as
// in "+10000-01-01"), then "T",
// "t" or a space, then "HH:MM:SS" with an optional fraction of one or more digits (those after
// the ninth are ignored), optional whitespace, then the offset: "Z" or "z", "UTC" in any letter
// case, or a sign with two-digit hours and minutes separated by a colon, a space or nothing.
// Whitespace may follow. A second of 60 counts as the first second of the next minute.
// Errors (ClefTimeError): "input contains invalid characters", "premature end of input",
// "trailing input", "input is out of range" (a field or the offset beyond its range).
Result<value::Instant> parse_clef_date_time(std::string_view text);

// The ticks of an instant, truncated to whole ticks; an instant before 0001-01-01T00:00:00Z or
// whose count does not fit 64 bits is "input is out of range".
Result<std::uint64_t> instant_to_ticks(value::Instant instant);

// The epoch plus `ticks`; defined for every 64-bit count.
value::Instant ticks_to_utc(std::uint64_t ticks);

// The instant as "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00": the fraction only when
// the instant is not a whole second, in milliseconds, microseconds or nanoseconds, whichever is
// the coarsest that is exact; a year above 9999 is written with a plus sign.
std::string format_utc_date_time(value::Instant instant);

// The longest text of format_utc_date_time ("+58456-05-28T05:36:10.955161500+00:00" and room).
inline constexpr std::size_t kUtcDateTimeMaxLength = 48;

// format_utc_date_time(ticks_to_utc(ticks)) written at `out` (room for kUtcDateTimeMaxLength
// bytes); its length. The export calls it once per event, so the date of the previous call's
// day is reused.
std::size_t write_utc_date_time(std::uint64_t ticks, char* out);

}  // namespace oskel::tl
