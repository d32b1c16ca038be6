/*
 * Converts between instants, durations, tick numbers, calendar fields and text. An instant is a
 * duration from 0001-01-01 00:00 UTC, and a duration is whole seconds plus a non-negative
 * nanosecond part, so -0.5 s is held as -1 s and 500,000,000 ns. Date texts go through a strict
 * reader or the format matcher into Fields, then through civil_seconds, which checks the ranges
 * and counts the seconds. The way back runs from civil_at_offset to the writers, which append to a
 * caller's buffer. Bad input gives an empty optional, and the one shared state is the zone index,
 * built on first use.
 */
#include "oskel/value/value/date_time.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include <date/tz.h>

#include "oskel/std/decimal_text.h"
#include "oskel/std/panic.h"

namespace oskel::value {
namespace {

// Days from 1970-01-01 to 0001-01-01.
constexpr int64_t kEpochUnixDays = -719'162;
// Equals -62,135,596,800. Add it to go from seconds since 0001-01-01 to Unix seconds, subtract it
// to go the other way.
constexpr int64_t kEpochUnixSeconds = kEpochUnixDays * kSecondsPerDay;

// The duration range: plus or minus (2^63 - 1) milliseconds.
constexpr int64_t kMaxDurationSeconds = std::numeric_limits<int64_t>::max() / 1000;

// Division rounded toward minus infinity, where the built-in operator rounds toward zero: -1 /
// 86,400 is 0 but floor_div gives -1. Times before the epoch need this to land in the right day. b
// must not be 0.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days from 1970-01-01, on 64-bit integers so that no year the parsers admit can overflow.
int64_t unix_days_from_civil(int64_t y, uint32_t m, uint32_t d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end of its year.
  y -= m <= 2 ? 1 : 0;
  // An era is 400 years, always 146,097 days. Taking off 399 first makes the truncating division
  // round down for negative years: -1 becomes -400 / 400 = -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year, 0 for 1 March and 306 for 1 January. The sum is unsigned until it
  // is stored, so d must be at least 1.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719,468 is the distance from 0000-03-01 to 1970-01-01. For 1970-01-01 itself: year 1969, era
  // 4, yoe 369, doy 306, doe 135,080, and 584,388 + 135,080 - 719,468 = 0.
  return era * 146'097 + doe - 719'468;
}

// The inverse of unix_days_from_civil, using the same eras and March-based years. Day 0 gives doe
// 135,080, yoe 369, doy 306 and mp 10, which is 1 January 1970.
void civil_from_unix_days(int64_t z, int64_t& year, uint32_t& month, uint32_t& day) {
  z += 719'468;
  const int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const int64_t doe = z - era * 146'097;
  // The corrections take out the leap days passed so far, so that the last day of a 4-, 100- or
  // 400-year cycle does not spill into the next year when divided by 365.
  const int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted with the year before, so they get their calendar year back
  // here.
  year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

// --- the format reader -----------------------------------------------------------------------

// What a text gave for the fields of a format; absent fields keep their defaults.
struct Fields {
  int64_t year = 0;
  // Month and day start at 0, which civil_seconds refuses, so a date cannot pass by default. The
  // time fields start at midnight.
  uint32_t month = 0;
  uint32_t day = 0;
  bool has_date = false;
  bool has_time = false;  // an hour was read
  uint32_t hour = 0;
  uint32_t minute = 0;
  uint32_t second = 0;
  uint32_t nanos = 0;
  bool has_offset = false;
  // Seconds east of UTC; stays 0 for texts ending in Z or without a zone.
  int32_t offset_seconds = 0;
};

// Plain ASCII, with no dependence on the locale and no trouble with negative char values.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads between min and max digits (as many as there are, up to max).
bool read_number(std::string_view s, size_t& pos, int min, int max, uint64_t& out) {
  uint64_t v = 0;
  int n = 0;
  while (n < max && pos < s.size() && is_digit(s[pos])) {
    v = v * 10 + static_cast<uint64_t>(s[pos] - '0');
    ++pos;
    ++n;
  }
  // On failure pos has already moved past the digits that were found, while out is untouched, so
  // callers give up on the whole attempt. They ask for at most six digits, which keeps v far from
  // overflow.
  if (n < min) return false;
  out = v;
  return true;
}

// A fraction of a second after its dot: one or more digits, the first nine kept, the rest
// dropped (truncated, never rounded into the next second).
bool read_fraction_digits(std::string_view s, size_t& pos, uint32_t& nanos) {
  uint32_t v = 0;
  int n = 0;
  while (pos < s.size() && is_digit(s[pos])) {
    // Nine digits reach at most 999,999,999, which fits 32 bits; later digits are only stepped
    // over.
    if (n < 9) v = v * 10 + static_cast<uint32_t>(s[pos] - '0');
    ++pos;
    ++n;
  }
  if (n == 0) return false;
  // Scales short fractions up to nanoseconds: ".5" reads v = 5 and is multiplied by ten eight
  // times, giving 500,000,000.
  for (int i = n; i < 9; ++i) v *= 10;
  nanos = v;
  return true;
}

// How an offset may be spelled: RFC 3339 requires the colon, RFC 2822 forbids it, and the format
// matcher takes both.
enum class Colon { kRequired, kOptional, kForbidden };

// "+hh:mm" or "+hhmm" as `colon` says, "-..." likewise; hours up to 23, minutes up to 59.
bool read_offset(std::string_view s, size_t& pos, Colon colon, int32_t& out) {
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return false;
  const bool negative = s[pos] == '-';
  ++pos;
  uint64_t h = 0, m = 0;
  if (!read_number(s, pos, 2, 2, h)) return false;
  if (pos < s.size() && s[pos] == ':') {
    if (colon == Colon::kForbidden) return false;
    ++pos;
  } else if (colon == Colon::kRequired) {
    return false;
  }
  if (!read_number(s, pos, 2, 2, m)) return false;
  if (h > 23 || m > 59) return false;
  const int32_t v = static_cast<int32_t>(h * 3600 + m * 60);
  // The sign covers the minutes as well: "-0330" is -(10,800 + 1,800) = -12,600 seconds.
  out = negative ? -v : v;
  return true;
}

// Matches the whole text against a strftime-like format: %Y year (four digits, or a sign and
// four to six), %m %d %H %M %S (one or two digits), %.f (an optional dot with fraction digits),
// %:z (an offset "+hh:mm"; the colon may be left out, which is what admits hour-only offsets
// once "00" is appended); every other character matches itself.
bool match_format(std::string_view text, std::string_view format, Fields& f) {
  size_t p = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      if (p >= text.size() || text[p] != c) return false;
      ++p;
      continue;
    }
    // Steps onto the character after '%' without a bounds check, so a format must not end in '%'.
    // The formats passed in are constants of this namespace that keep to this.
    const char spec = format[++i];
    uint64_t n = 0;
    switch (spec) {
      case 'Y': {
        bool negative = false;
        // Without a sign exactly four digits are taken, and a fifth fails on the literal that
        // follows. A sign opens the range up to six: "+12024" is year 12024 and "-0044" is year
        // -44.
        int min = 4, max = 4;
        if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
          negative = text[p] == '-';
          ++p;
          max = 6;
        }
        if (!read_number(text, p, min, max, n)) return false;
        f.year = negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
        f.has_date = true;
        break;
      }
      case 'm':
        if (!read_number(text, p, 1, 2, n)) return false;
        f.month = static_cast<uint32_t>(n);
        break;
      case 'd':
        if (!read_number(text, p, 1, 2, n)) return false;
        f.day = static_cast<uint32_t>(n);
        break;
      case 'H':
        if (!read_number(text, p, 1, 2, n)) return false;
        f.hour = static_cast<uint32_t>(n);
        f.has_time = true;
        break;
      case 'M':
        if (!read_number(text, p, 1, 2, n)) return false;
        f.minute = static_cast<uint32_t>(n);
        break;
      case 'S':
        if (!read_number(text, p, 1, 2, n)) return false;
        f.second = static_cast<uint32_t>(n);
        break;
      // With no dot in the text nothing is consumed and the nanoseconds stay 0. Once a dot is
      // there, at least one digit must follow it. The extra step of i passes the 'f'.
      case '.':  // %.f
        ++i;
        if (p < text.size() && text[p] == '.') {
          ++p;
          if (!read_fraction_digits(text, p, f.nanos)) return false;
        }
        break;
      case ':':  // %:z
        ++i;
        if (!read_offset(text, p, Colon::kOptional, f.offset_seconds)) return false;
        f.has_offset = true;
        break;
      // An unknown specifier fails the match instead of standing for itself.
      default: return false;
    }
  }
  // Text left over after the format has run out is a mismatch, which lets callers try one format
  // after another without a prefix being accepted by mistake.
  return p == text.size();
}

// The range check for a time without a date, where civil_seconds is not involved. Second 60
// passes, so "23:59:60" is a full 86,400 seconds.
bool valid_time(const Fields& f) { return f.hour <= 23 && f.minute <= 59 && f.second <= 60; }

// The instant of the fields, the written local time minus the offset when `apply_offset`. A
// second of 60 (a leap second) counts as the first second of the next minute.
std::optional<Instant> fields_to_instant(const Fields& f, bool apply_offset) {
  // civil_seconds does the range checks here, so an impossible date such as 30 February ends as an
  // empty result.
  const std::optional<int64_t> local =
      civil_seconds(f.year, f.month, f.day, f.hour, f.minute, f.second);
  if (!local) return std::nullopt;
  int64_t s = *local;
  // An offset is local time minus UTC, so it is subtracted: 12:00 at +02:00 is 43,200 - 7,200 =
  // 36,000 seconds, which is 10:00 UTC.
  if (apply_offset) s -= f.offset_seconds;
  return Instant{Duration{s, static_cast<int32_t>(f.nanos)}};
}

// need_time turns down a match in which no hour was read; apply_offset tells whether the offset
// field takes part. Each call starts with fresh Fields, so a failed format leaves nothing behind
// for the next one.
std::optional<Instant> parse_with(std::string_view text, std::string_view format, bool need_time,
                                  bool apply_offset) {
  Fields f;
  if (!match_format(text, format, f)) return std::nullopt;
  if (need_time && !f.has_time) return std::nullopt;
  return fields_to_instant(f, apply_offset);
}

// RFC 3339: "YYYY-MM-DD" "T"|"t"|" " "hh:mm:ss" [".f"] ("Z"|"z"|"+hh:mm"|"-hh:mm").
std::optional<Instant> parse_rfc3339(std::string_view s) {
  Fields f;
  size_t p = 0;
  uint64_t n = 0;
  // Consumes the character only when it matches, so alternatives can be chained with || at the
  // same position.
  auto lit = [&](char c) {
    if (p < s.size() && s[p] == c) {
      ++p;
      return true;
    }
    return false;
  };
  // Field widths are fixed here, unlike in match_format, so "2024-1-5" fails and is left to the
  // plain formats.
  if (!read_number(s, p, 4, 4, n)) return std::nullopt;
  f.year = static_cast<int64_t>(n);
  if (!lit('-') || !read_number(s, p, 2, 2, n)) return std::nullopt;
  f.month = static_cast<uint32_t>(n);
  if (!lit('-') || !read_number(s, p, 2, 2, n)) return std::nullopt;
  f.day = static_cast<uint32_t>(n);
  if (!(lit('T') || lit('t') || lit(' '))) return std::nullopt;
  if (!read_number(s, p, 2, 2, n)) return std::nullopt;
  f.hour = static_cast<uint32_t>(n);
  if (!lit(':') || !read_number(s, p, 2, 2, n)) return std::nullopt;
  f.minute = static_cast<uint32_t>(n);
  if (!lit(':') || !read_number(s, p, 2, 2, n)) return std::nullopt;
  f.second = static_cast<uint32_t>(n);
  // If the dot was consumed, digits must follow, so "12:00:00." is refused. Without a dot the
  // right side is not evaluated.
  if (lit('.') && !read_fraction_digits(s, p, f.nanos)) return std::nullopt;
  // Z leaves the offset at 0; anything else must be a numeric offset with a colon, so a text
  // without a zone is not accepted here.
  if (!(lit('Z') || lit('z'))) {
    if (!read_offset(s, p, Colon::kRequired, f.offset_seconds)) return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  return fields_to_instant(f, true);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Index of a three-letter name among `names` (case-insensitive), or -1.
template <size_t N>
int find_name(std::string_view s, size_t& p, const std::array<std::string_view, N>& names) {
  // p must not be beyond the end of s, or this unsigned subtraction wraps. p moves only on a
  // match.
  if (s.size() - p < 3) return -1;
  for (size_t i = 0; i < N; ++i) {
    bool eq = true;
    // Only the text is lowered, so the names in the table must be lower case already.
    for (size_t k = 0; k < 3; ++k) eq = eq && ascii_lower(s[p + k]) == names[i][k];
    if (eq) {
      p += 3;
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Tells whether any blank was skipped, so callers can demand a gap; after the comma of a day name
// the result is ignored and the gap is optional.
bool skip_fws(std::string_view s, size_t& p) {
  const size_t start = p;
  while (p < s.size() && (s[p] == ' ' || s[p] == '\t')) ++p;
  return p > start;
}

// RFC 2822: ["Tue" "," ws] day ws "Jan" ws year ws hh ":" mm [":" ss] ws zone, where the zone
// is "+hhmm"/"-hhmm" or one of the names UT, GMT, Z and the North American EST..PDT. Two- and
// three-digit years are the obsolete forms (below 50: 20xx, else 19xx; three digits: +1900). A
// day name must agree with the date.
std::optional<Instant> parse_rfc2822(std::string_view s) {
  static constexpr std::array<std::string_view, 7> kDays = {"sun", "mon", "tue", "wed",
                                                            "thu", "fri", "sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  Fields f;
  size_t p = 0;
  uint64_t n = 0;
  int weekday = -1;
  // A text that does not begin with a digit must begin with a day name and a comma. The index
  // counts from Sunday = 0; -1 means that no name was given.
  if (p < s.size() && !is_digit(s[p])) {
    weekday = find_name(s, p, kDays);
    if (weekday < 0 || p >= s.size() || s[p] != ',') return std::nullopt;
    ++p;
    skip_fws(s, p);
  }
  if (!read_number(s, p, 1, 2, n)) return std::nullopt;
  f.day = static_cast<uint32_t>(n);
  if (!skip_fws(s, p)) return std::nullopt;
  const int month = find_name(s, p, kMonths);
  if (month < 0) return std::nullopt;
  f.month = static_cast<uint32_t>(month + 1);
  if (!skip_fws(s, p)) return std::nullopt;
  // The number of digits written decides how the year is read, not its value: "24" becomes 2024,
  // while "0024" stays year 24.
  const size_t year_start = p;
  if (!read_number(s, p, 2, 6, n)) return std::nullopt;
  const size_t year_digits = p - year_start;
  if (year_digits == 2) n += n < 50 ? 2000 : 1900;
  if (year_digits == 3) n += 1900;
  f.year = static_cast<int64_t>(n);
  if (!skip_fws(s, p)) return std::nullopt;
  if (!read_number(s, p, 2, 2, n)) return std::nullopt;
  f.hour = static_cast<uint32_t>(n);
  if (p >= s.size() || s[p] != ':') return std::nullopt;
  ++p;
  if (!read_number(s, p, 2, 2, n)) return std::nullopt;
  f.minute = static_cast<uint32_t>(n);
  // Seconds may be left out and then stay 0.
  if (p < s.size() && s[p] == ':') {
    ++p;
    if (!read_number(s, p, 2, 2, n)) return std::nullopt;
    f.second = static_cast<uint32_t>(n);
  }
  if (!skip_fws(s, p)) return std::nullopt;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    if (!read_offset(s, p, Colon::kForbidden, f.offset_seconds)) return std::nullopt;
  } else {
    // Whole hours east of UTC. A name must equal the entire rest of the text, in upper case, so
    // "gmt" or trailing blanks are refused.
    static constexpr std::array<std::pair<std::string_view, int32_t>, 11> kZones = {{{"UT", 0},
                                                                                     {"GMT", 0},
                                                                                     {"Z", 0},
                                                                                     {"EST", -5},
                                                                                     {"EDT", -4},
                                                                                     {"CST", -6},
                                                                                     {"CDT", -5},
                                                                                     {"MST", -7},
                                                                                     {"MDT", -6},
                                                                                     {"PST", -8},
                                                                                     {"PDT", -7}}};
    const std::string_view rest = s.substr(p);
    auto it =
        std::find_if(kZones.begin(), kZones.end(), [&](const auto& z) { return z.first == rest; });
    if (it == kZones.end()) return std::nullopt;
    f.offset_seconds = it->second * 3600;
    // The zone name took the whole rest, so the end check below holds for both branches.
    p = s.size();
  }
  if (p != s.size()) return std::nullopt;
  auto instant = fields_to_instant(f, true);
  if (!instant) return std::nullopt;
  if (weekday >= 0) {
    // Compares the date as written, since the offset may move the instant into another UTC day. It
    // comes after fields_to_instant because that call has checked month and day by then.
    const int64_t local_days = days_from_civil(f.year, f.month, f.day);
    if (static_cast<int>(((local_days + 1) % 7 + 7) % 7) != weekday) return std::nullopt;
  }
  return instant;
}

// Formats without a numeric offset, tried in order. The final Z is a literal, and texts without it
// are read as UTC too.
constexpr std::array<std::string_view, 8> kPlainFormats = {
    "%Y-%m-%d",   "%Y-%m-%d %H:%M",   "%Y-%m-%d %H:%M:%S",   "%Y-%m-%d %H:%M:%S%.f",
    "%Y-%m-%d Z", "%Y-%m-%d %H:%M Z", "%Y-%m-%d %H:%M:%S Z", "%Y-%m-%d %H:%M:%S%.f Z"};
constexpr std::array<std::string_view, 4> kOffsetFormats = {
    "%Y-%m-%d %:z", "%Y-%m-%d %H:%M %:z", "%Y-%m-%d %H:%M:%S %:z", "%Y-%m-%d %H:%M:%S%.f %:z"};

// The name index of the system's time-zone database, built once: zone and link names in byte
// order, each with its zone.
struct ZoneIndex {
  // The names and zone pointers are borrowed from the library's database and are valid as long as
  // that stays loaded.
  std::vector<std::pair<std::string_view, const date::time_zone*>> entries;
};

const ZoneIndex& zone_index() {
  // A function-local static: the first call builds it, and the language makes concurrent first
  // calls wait for that one.
  static const ZoneIndex index = [] {
    ZoneIndex z;
    try {
      // Throws when no database can be read. Catching it inside the initializer leaves an empty
      // index for good, where an exception leaving it would make every later call try again.
      const date::tzdb& db = date::get_tzdb();
      z.entries.reserve(db.zones.size());
      for (const date::time_zone& zone : db.zones) z.entries.emplace_back(zone.name(), &zone);
      // zone_offset_at finds names by binary search with the same byte order, so this sort is
      // required.
      std::sort(z.entries.begin(), z.entries.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
    } catch (const std::exception&) {
      // No readable database: every name is unknown.
      z.entries.clear();
    }
    return z;
  }();
  return index;
}

}  // namespace

// --- durations and numbers ---------------------------------------------------------------------

Duration Duration::of(int64_t seconds, int64_t nanos) {
  // Brings any pair into the stored form with nanos from 0 to 999,999,999. of(5, -1,500,000,000)
  // goes to 4 s and -500,000,000 ns, then borrows a second: 3 s and 500,000,000 ns, which is 3.5
  // s.
  seconds += nanos / kNanosPerSecond;
  nanos %= kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  return Duration{seconds, static_cast<int32_t>(nanos)};
}

Duration Duration::of_ticks(int64_t ticks) {
  const int64_t s = ticks / kTicksPerSecond;
  const int64_t r = ticks - s * kTicksPerSecond;
  // A tick is 100 ns. The remainder has the sign of ticks, and of() settles it: -1 tick becomes -1
  // s and 999,999,900 ns.
  return of(s, r * 100);
}

std::optional<int64_t> value_ticks(const Value& value) {
  // Needs a decimal holding a whole number: 1.0 counts as 1, while 1.5 makes to_i128 fail and
  // gives no ticks.
  if (!value.is_decimal()) return std::nullopt;
  auto whole = value.as_decimal().to_i128();
  if (!whole) return std::nullopt;
  // Compared at 128 bits before the cast, which would otherwise drop high bits silently.
  if (*whole < std::numeric_limits<int64_t>::min() ||
      *whole > std::numeric_limits<int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int64_t>(*whole);
}

std::optional<Duration> number_to_duration(Value value) {
  auto t = value_ticks(value);
  if (!t) return std::nullopt;
  return Duration::of_ticks(*t);
}

// The number is already a count from 0001-01-01, so the duration only changes its type.
Instant number_to_instant(Duration d) { return Instant{d}; }

std::optional<int64_t> duration_to_ticks(Duration d) {
  // Truncation toward zero: a negative duration with a fraction is one second closer to zero
  // plus a negative fraction.
  int64_t s = d.seconds;
  int64_t sub = d.nanos;
  // Gives both parts the same sign. Take -150 ns, held as -1 s and 999,999,850 ns: it becomes 0 s
  // and -150 ns, and -150 / 100 is -1 tick. Without this step the result would be -2.
  if (s < 0 && sub > 0) {
    ++s;
    sub -= kNanosPerSecond;
  }
  // The product is formed at 128 bits because seconds use the full 64-bit range and the scaled
  // value may not fit.
  const i128 ticks = i128(s) * kTicksPerSecond + sub / 100;
  if (ticks < std::numeric_limits<int64_t>::min() || ticks > std::numeric_limits<int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int64_t>(ticks);
}

Value duration_to_number(Duration d) {
  auto t = duration_to_ticks(d);
  // A duration too long for a 64-bit tick count becomes the absent value, not a clamped number.
  if (!t) return Value::absent();
  return Value::decimal(Decimal::from_i64(*t));
}

Value instant_to_number(Instant i) { return duration_to_number(i.since_epoch); }

Duration duration_from_millis(int64_t millis) {
  // The duration range is symmetric, so the one millisecond count without a positive counterpart
  // stops the program.
  if (millis == std::numeric_limits<int64_t>::min()) panic("failed to construct duration");
  // The remainder is kept from 0 to 999 to go with the floored seconds: -1 ms is -1 s and
  // 999,000,000 ns.
  const int64_t rem = (millis % 1000 + 1000) % 1000;
  return Duration{floor_div(millis, 1000), static_cast<int32_t>(rem * 1'000'000)};
}

Instant utc_now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  // The clock counts from 1970; subtracting the negative constant moves it to the count from
  // 0001-01-01.
  return Instant{Duration::of(static_cast<int64_t>(t.tv_sec) - kEpochUnixSeconds, t.tv_nsec)};
}

// --- calendar ---------------------------------------------------------------------------------

bool is_leap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

uint32_t days_in_month(int64_t y, uint32_t m) {
  static constexpr std::array<uint8_t, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be from 1 to 12, as it indexes the table unchecked.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// 0001-01-01 is day 0 and 1970-01-01 is day 719,162. Nothing is validated here; civil_seconds does
// that before it calls.
int64_t days_from_civil(int64_t year, uint32_t month, uint32_t day) {
  return unix_days_from_civil(year, month, day) - kEpochUnixDays;
}

std::optional<int64_t> civil_seconds(int64_t year, uint32_t month, uint32_t day, uint32_t hour,
                                     uint32_t minute, uint32_t second) {
  // The month tests must stay ahead of days_in_month, which indexes a table with the month;
  // short-circuiting keeps a bad one out.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }
  return days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
}

CivilDateTime civil_at_offset(Instant i, int64_t offset_seconds) {
  // Instants come from 64-bit tick counts or from parsed texts, so this sum stays far inside
  // 64 bits.
  const int64_t local = i.since_epoch.seconds + offset_seconds;
  CivilDateTime c;
  // Rounding down keeps the second of the day from 0 to 86,399 even before the epoch: local = -1
  // gives day -1 and second 86,399, the last second of 0000-12-31.
  c.days_since_epoch = floor_div(local, kSecondsPerDay);
  const int64_t sod = local - c.days_since_epoch * kSecondsPerDay;
  civil_from_unix_days(c.days_since_epoch + kEpochUnixDays, c.year, c.month, c.day);
  c.hour = static_cast<uint32_t>(sod / 3600);
  c.minute = static_cast<uint32_t>(sod % 3600 / 60);
  c.second = static_cast<uint32_t>(sod % 60);
  // Offsets are whole seconds, so the fraction passes through unchanged.
  c.nanos = static_cast<uint32_t>(i.since_epoch.nanos);
  // 0001-01-01 was a Monday.
  c.weekday = static_cast<uint32_t>(((c.days_since_epoch + 1) % 7 + 7) % 7);
  return c;
}

// Writes no terminator and returns the position after the last character, where
// write_exact_fraction or a zone can be appended. The caller provides the room, and years beyond
// four digits need more of it.
char* write_date_and_clock(const CivilDateTime& c, char* out) {
  if (c.year < 0) {
    *out++ = '-';
    // The magnitude is taken in unsigned arithmetic, which is defined even for the smallest 64-bit
    // value. Year -44 comes out as "-044".
    out = format_padded_u64(0 - static_cast<uint64_t>(c.year), 3, out);
  } else {
    out = format_padded_u64(static_cast<uint64_t>(c.year), 4, out);
  }
  *out++ = '-';
  out = format_padded_u64(c.month, 2, out);
  *out++ = '-';
  out = format_padded_u64(c.day, 2, out);
  *out++ = 'T';
  out = format_padded_u64(c.hour, 2, out);
  *out++ = ':';
  out = format_padded_u64(c.minute, 2, out);
  *out++ = ':';
  return format_padded_u64(c.second, 2, out);
}

namespace {

// Two digits of v (below 100); one past the end.
char* put_two(uint32_t v, char* out) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
  return out + 2;
}

}  // namespace

// Needs nanos below 1,000,000,000 and room for up to ten characters; 0 writes nothing, not even
// the dot.
char* write_exact_fraction(uint32_t nanos, char* out) {
  // An export writes one per event: pairs of digits rather than a division per digit.
  if (nanos == 0) return out;
  *out++ = '.';
  // The shortest group of three, six or nine digits that loses nothing is used: 500,000,000 gives
  // ".500", 1,000 gives ".000001" and 1 gives ".000000001".
  if (nanos % 1'000'000 == 0) {
    const uint32_t ms = nanos / 1'000'000;
    *out++ = static_cast<char>('0' + ms / 100);
    return put_two(ms % 100, out);
  }
  if (nanos % 1'000 == 0) {
    const uint32_t us = nanos / 1'000;
    out = put_two(us / 10'000, out);
    out = put_two(us / 100 % 100, out);
    return put_two(us % 100, out);
  }
  *out++ = static_cast<char>('0' + nanos / 100'000'000);
  // Nine digits are one single digit and four pairs: 123,456,789 is written as 1, 23, 45, 67, 89.
  out = put_two(nanos / 1'000'000 % 100, out);
  out = put_two(nanos / 10'000 % 100, out);
  out = put_two(nanos / 100 % 100, out);
  return put_two(nanos % 100, out);
}

// --- texts -------------------------------------------------------------------------------------

std::optional<Instant> parse_date_time(std::string_view text) {
  // The first reader that accepts the whole text wins, from the two standards to the looser
  // formats.
  if (auto r = parse_rfc3339(text)) return r;
  if (auto r = parse_rfc2822(text)) return r;
  for (std::string_view format : kPlainFormats) {
    if (auto r = parse_with(text, format, false, false)) return r;
  }
  for (std::string_view format : kOffsetFormats) {
    // An hour is required in this pass, so the date-only format in the list yields nothing here;
    // it takes effect in the last pass below.
    if (auto r = parse_with(text, format, true, true)) return r;
  }
  // Offsets written as hours only ("+02"): completed with "00" minutes and read with the offset
  // formats, date and time or date alone. The offset is applied like any other: reading it as
  // UTC would give a wrong instant without a word.
  std::string completed;
  completed.reserve(text.size() + 2);
  completed.append(text).append("00");
  for (std::string_view format : kOffsetFormats) {
    // "2024-01-05 12:30 +02" becomes "2024-01-05 12:30 +0200" and gives 10:30 UTC. A bare date is
    // allowed this time.
    if (auto r = parse_with(completed, format, false, true)) return r;
  }
  return std::nullopt;
}

std::optional<int64_t> parse_date_time_ticks(std::string_view text) {
  auto i = parse_date_time(text);
  if (!i) return std::nullopt;
  // Empty also for a date that parses but lies beyond 64-bit ticks, such as one in year +30000.
  return duration_to_ticks(i->since_epoch);
}

std::optional<Duration> parse_time_of_day(std::string_view text) {
  // The format is picked from the dots and colons alone; match_format then does the real checking.
  // "12:30.5" selects the form with seconds and fails there, so a fraction needs seconds before
  // it.
  const size_t dot = text.find('.');
  const size_t colon = text.find(':');
  std::string_view format;
  if (dot != std::string_view::npos) {
    if (colon == std::string_view::npos || colon > dot) return std::nullopt;
    format = "%H:%M:%S%.f";
  } else if (colon == std::string_view::npos) {
    // A number without a colon is not a time of day; parse_time_span reads it as days.
    return std::nullopt;
  } else if (text.find(':', colon + 1) == std::string_view::npos) {
    // Two parts are hours and minutes, so "1:30" is 5,400 seconds.
    format = "%H:%M";
  } else {
    format = "%H:%M:%S";
  }
  Fields f;
  if (!match_format(text, format, f) || !valid_time(f)) return std::nullopt;
  return Duration{f.hour * 3600 + f.minute * 60 + f.second, static_cast<int32_t>(f.nanos)};
}

namespace {

// An optional sign and one or more digits, within the signed 64-bit range.
std::optional<int64_t> parse_day_count(std::string_view s) {
  bool negative = false;
  size_t p = 0;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    negative = s[p] == '-';
    ++p;
  }
  // Refuses an empty text and a lone sign.
  if (p == s.size()) return std::nullopt;
  u128 v = 0;
  for (; p < s.size(); ++p) {
    if (!is_digit(s[p])) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(s[p] - '0');
    // Stopping past 2^63 keeps v from overflowing however long the text is. 2^63 itself is let
    // through, since it is valid with a minus sign; the check after the loop refuses it without
    // one.
    if (v > (u128(1) << 63)) return std::nullopt;
  }
  if (negative) return static_cast<int64_t>(-static_cast<i128>(v));
  if (v > static_cast<u128>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(v);
}

// days x 86,400 s plus the rest, none beyond the duration range.
std::optional<Duration> days_plus(int64_t days, Duration rest) {
  // Computed at 128 bits, because a 64-bit day count times 86,400 can exceed 64 bits.
  const i128 s = i128(days) * kSecondsPerDay + rest.seconds;
  // The lower bound reaches one second further because a negative duration with a fraction is
  // stored as the next lower second plus positive nanoseconds.
  if (s > kMaxDurationSeconds || s < -kMaxDurationSeconds - 1) return std::nullopt;
  return Duration{static_cast<int64_t>(s), rest.nanos};
}

}  // namespace

std::optional<Duration> parse_time_span(std::string_view text) {
  const size_t dot = text.find('.');
  const size_t colon = text.find(':');
  // A dot ahead of the first colon separates days from the time; a dot after it starts a fraction
  // of a second. "1.12:30" is 86,400 + 45,000 = 131,400 seconds.
  if (dot != std::string_view::npos && colon != std::string_view::npos && dot < colon) {
    auto days = parse_day_count(text.substr(0, dot));
    if (!days) return std::nullopt;
    auto tod = parse_time_of_day(text.substr(dot + 1));
    if (!tod) return std::nullopt;
    return days_plus(*days, *tod);
  }
  if (dot == std::string_view::npos && colon == std::string_view::npos) {
    auto days = parse_day_count(text);
    if (!days) return std::nullopt;
    return days_plus(*days, Duration{});
  }
  // Here the text has a colon with no dot ahead of it, or a dot and no colon. The second kind is
  // refused by the call, so "1.5" is not a day and a half.
  return parse_time_of_day(text);
}

std::string format_time_span(Duration d) {
  int64_t s = d.seconds;
  int64_t f = d.nanos;
  // Turns the stored form into parts of equal sign, so that the magnitude can be printed: -1 s and
  // 500,000,000 ns become 0 s and -500,000,000 ns.
  if (s < 0 && f > 0) {
    ++s;
    f -= kNanosPerSecond;
  }
  std::string out;
  // Negated at 128 bits, since the smallest 64-bit value has no positive counterpart in 64 bits.
  u128 as = static_cast<u128>(s < 0 ? -static_cast<i128>(s) : static_cast<i128>(s));
  // Both parts are tested because a duration between -1 s and 0 carries its sign in the fraction
  // alone; -0.5 s prints as "-00:00:00.5".
  if (s < 0 || f < 0) {
    out.push_back('-');
    f = f < 0 ? -f : f;
  }
  auto two = [&out](uint64_t v) {
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
  };
  const uint64_t secs = static_cast<uint64_t>(as);
  // The day part appears only from one full day on: 90,061 seconds print as "1.01:01:01" and 3,661
  // as "01:01:01".
  if (secs >= static_cast<uint64_t>(kSecondsPerDay)) {
    out += std::to_string(secs / kSecondsPerDay);
    out.push_back('.');
  }
  two(secs % kSecondsPerDay / 3600);
  out.push_back(':');
  two(secs % 3600 / 60);
  out.push_back(':');
  two(secs % 60);
  if (f > 0) {
    char digits[10];
    int64_t v = f;
    // Filled from the right so that leading zeros are kept. Trailing zeros are cut afterwards, and
    // f > 0 guarantees that a digit is left.
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int len = 9;
    while (len > 0 && digits[len - 1] == '0') --len;
    out.push_back('.');
    out.append(digits, static_cast<size_t>(len));
  }
  return out;
}

// --- zones -------------------------------------------------------------------------------------

std::optional<Duration> zone_offset_at(Instant i, std::string_view zone_name) {
  const auto& entries = zone_index().entries;
  auto it = std::lower_bound(entries.begin(), entries.end(), zone_name,
                             [](const auto& e, std::string_view n) { return e.first < n; });
  // lower_bound gives the first name not below the one asked for, so equality still has to be
  // tested. Names match exactly, including case, and an empty index ends here too.
  if (it == entries.end() || it->first != zone_name) return std::nullopt;
  try {
    // The library works on Unix seconds, so the instant is moved to that epoch before the offset
    // in force at that moment is looked up.
    const date::sys_seconds at{std::chrono::seconds{i.since_epoch.seconds + kEpochUnixSeconds}};
    const date::sys_info info = it->second->get_info(at);
    // The library's total offset is the standard offset plus the daylight-saving amount.
    return Duration{static_cast<int64_t>(info.offset.count()), 0};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace oskel::value
