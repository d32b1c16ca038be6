#pragma once

// Instants and durations as the expression language holds them, and the texts they are read
// from and written to.
//
// The language has no date-time kind: an instant and a duration are both decimal numbers of
// ticks of 100 nanoseconds, an instant counted from 0001-01-01T00:00:00 UTC (the proleptic
// Gregorian calendar). Inside the engine a duration is whole seconds plus nanoseconds and an
// instant is the duration since that epoch, so every conversion works on integers.
//
// Nothing here fails loudly: a value that is not a tick number, a text that does not parse or an
// unknown zone name gives none. Everything may be called from any thread.
//
// parse_date_time is the expression language's reader of date-time texts: lenient (RFC 3339, RFC
// 2822 and offsetless forms), giving none on failure. The console utility's CLEF reader
// (oskeltl's clef_time.cc) is a second reader on purpose: it takes one stricter RFC 3339 form
// plus the signed expanded years its own export writes after 9999, and says why a text fails.
// Neither language is a subset of the other, so the two stay apart.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "oskel/value/value/value.h"

namespace oskel::value {

inline constexpr int64_t kTicksPerSecond = 10'000'000;
inline constexpr int64_t kTicksPerMillisecond = 10'000;
inline constexpr int64_t kSecondsPerDay = 86'400;
inline constexpr int64_t kTicksPerDay = kTicksPerSecond * kSecondsPerDay;
inline constexpr int64_t kNanosPerSecond = 1'000'000'000;

// A signed length of time: whole seconds plus nanoseconds normalised into 0..999,999,999, so
// -1 tick is -1 s + 999,999,900 ns. Durations that conversions and parsing build stay within
// plus or minus (2^63 - 1) milliseconds.
struct Duration {
  int64_t seconds = 0;
  int32_t nanos = 0;

  // seconds + nanos, normalised; nanos may be any value of either sign.
  static Duration of(int64_t seconds, int64_t nanos);
  static Duration of_ticks(int64_t ticks);

  friend bool operator==(const Duration&, const Duration&) = default;
  friend auto operator<=>(const Duration&, const Duration&) = default;
};

// An instant: the duration since 0001-01-01T00:00:00 UTC.
struct Instant {
  Duration since_epoch;

  friend bool operator==(const Instant&, const Instant&) = default;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// The date and time of the proleptic Gregorian calendar (year 0 is 1 BC) at some offset.
struct CivilDateTime {
  int64_t year = 1;
  uint32_t month = 1;            // 1..12
  uint32_t day = 1;              // 1..31
  uint32_t hour = 0;             // 0..23
  uint32_t minute = 0;           // 0..59
  uint32_t second = 0;           // 0..59
  uint32_t nanos = 0;            // 0..999,999,999
  uint32_t weekday = 1;          // 0 Sunday .. 6 Saturday
  int64_t days_since_epoch = 0;  // of the local date, from 0001-01-01

  friend bool operator==(const CivilDateTime&, const CivilDateTime&) = default;
};

// --- numbers ------------------------------------------------------------------------------
// A tick count: a decimal number that is integral (1.0 counts, 1.5 does not) and fits a signed
// 64-bit integer; none for any other value. The value is released either way.
std::optional<Duration> number_to_duration(Value value);
// The same test without taking the value.
std::optional<int64_t> value_ticks(const Value& value);
// The epoch plus the duration. Every 64-bit tick count is inside the calendar's range.
Instant number_to_instant(Duration d);
// The tick count of a duration, truncated toward zero to a whole tick (1.23456789 s is
// 12,345,678 ticks, -1.23456789 s is -12,345,678); none when it does not fit 64 bits.
std::optional<int64_t> duration_to_ticks(Duration d);
// duration_to_ticks as a decimal number of scale 0; undefined (the absent value) when the count
// does not fit 64 bits.
Value duration_to_number(Duration d);
Value instant_to_number(Instant i);
// A millisecond count as a duration. The most negative 64-bit count is outside the duration
// range and stops the program ("failed to construct duration"); callers pass counts >= 0.
Duration duration_from_millis(int64_t millis);

// The current UTC instant of the system clock.
Instant utc_now();

// --- calendar ------------------------------------------------------------------------------
// Whether a year of the proleptic Gregorian calendar is a leap year (any year, also before 1).
bool is_leap(int64_t year);
// The days of a month (1..12) of the year.
uint32_t days_in_month(int64_t year, uint32_t month);
// Days from 0001-01-01 to the given date (negative before it); the date must be valid.
int64_t days_from_civil(int64_t year, uint32_t month, uint32_t day);
// The local date and time of the instant at a fixed offset east of UTC (in seconds).
CivilDateTime civil_at_offset(Instant i, int64_t offset_seconds);
// Seconds from 0001-01-01T00:00:00 to the given date and time, for every reader of date-time
// text; none when the month, the day (for its month), the hour (above 23), the minute (above 59)
// or the second (above 60) is out of range. A second of 60 (a leap second) counts as the first
// second of the next minute.
std::optional<int64_t> civil_seconds(int64_t year, uint32_t month, uint32_t day, uint32_t hour,
                                     uint32_t minute, uint32_t second);

// The parts every writer of a date-time text shares; each adds its own fraction and offset.
// "YYYY-MM-DDTHH:MM:SS" of `c`, the year in at least four characters the way "%04d" writes it
// (a minus sign counts as one of them); one past the end (at most 32 bytes written).
char* write_date_and_clock(const CivilDateTime& c, char* out);
// The fraction of a second as ".fff", ".ffffff" or ".fffffffff", whichever is the coarsest that
// is exact; nothing for a whole second. One past the end (at most 10 bytes written).
char* write_exact_fraction(uint32_t nanos, char* out);

// --- texts ---------------------------------------------------------------------------------
// A date-time text as an instant: RFC 3339, then RFC 2822, then the formats without an offset
// (read as UTC), then the formats with a "+hh:mm" offset, then those formats with an offset
// written as hours only ("+02"). The text is used as it is, with no trimming.
std::optional<Instant> parse_date_time(std::string_view text);
// parse_date_time as a tick number (none also when the instant's count does not fit 64 bits);
// what `kiv_datetime` gives and what the optimizer folds a constant call into.
std::optional<int64_t> parse_date_time_ticks(std::string_view text);
// "d", "d.hh:mm[:ss[.f]]" or "hh:mm[:ss[.f]]"; the day count's sign applies to the days alone,
// so "-1.02:00" is -22 hours. None for anything else, and for day counts beyond the duration
// range.
std::optional<Duration> parse_time_span(std::string_view text);
// "hh:mm", "hh:mm:ss" or "hh:mm:ss.f" as the distance from midnight.
std::optional<Duration> parse_time_of_day(std::string_view text);
// "[-][d.]hh:mm:ss[.f]": the day count only from one day on, the fraction only when non-zero
// and without trailing zeros ("1.00:00:00.0000001", "-00:00:01.5").
std::string format_time_span(Duration d);

// --- zones ---------------------------------------------------------------------------------
// The UTC offset (standard plus daylight saving) of the named zone of the system's time-zone
// database in force at the instant; none for a name the database does not hold. Names and links
// ("Europe/London", "US/Eastern", "Zulu") match exactly, case included.
std::optional<Duration> zone_offset_at(Instant i, std::string_view zone_name);

}  // namespace oskel::value
