#pragma once

// Bodies of the date-time built-ins. Instants and durations are decimal tick numbers (100 ns,
// instants from 0001-01-01T00:00:00Z; see value/date_time.h). Each body takes its arguments by
// value, releases them, and yields the absent value (undefined) for every argument that does not
// fit: a kind that is not expected, a number that is not a 64-bit tick count, an offset outside
// -86,399..86,399 seconds, an unknown part or zone name, a text that does not parse, and every
// result that would leave the range of what the function returns.

#include <cstdint>
#include <optional>
#include <string_view>

#include "oskel/value/value/date_time.h"
#include "oskel/value/value/value.h"

namespace oskel::value {

// One field of the local date and time (the instant plus the offset, whose whole seconds count):
// "date" (the tick number at which the local day began), "time" (ticks since local midnight),
// "year", "month", "day", "hour", "minute", "second", "weekday" (0 Sunday .. 6 Saturday). Part
// names are case-sensitive. A "date" before the epoch and a year before 0 give undefined.
Value fn_kiv_datepart(Value instant, Value part, Value offset);
// The instant of a date-time text (parse_date_time) as a tick number.
Value fn_kiv_datetime(Value text);
// The UTC offset of a named zone at an instant, in ticks.
Value fn_kiv_offsetin(Value zone, Value instant);
// Ticks since local midnight, the offset given in hours (any decimal; 5.5 is 19,800 s, a
// fraction of a second dropped).
Value fn_kiv_timeofday(Value instant, Value hours);
// A time-span text (parse_time_span) as a tick number.
Value fn_kiv_timespan(Value text);
// "YYYY-MM-DDThh:mm:ss.fffffffZ" for offset 0, else the local time at the offset followed by
// "+hh:mm" (or "+hh:mm:ss" for an offset that is not whole minutes, so that the text still names
// the instant). Years outside 0000..9999 give undefined.
Value fn_kiv_toisostring(Value instant, Value offset);
// A tick duration as a time-span text (format_time_span).
Value fn_kiv_totimestring(Value duration);
// Ticks / 10,000 in decimal arithmetic (fractions kept: 15,000 gives 1.5); a string is read as a
// time span first.
Value fn_kiv_totalmilliseconds(Value duration);
// The upper 64 bits of an identifier (a 128-bit integer or an integral non-negative decimal).
Value fn_timestamp(Value id);

}  // namespace oskel::value
