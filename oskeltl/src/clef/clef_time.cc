// The CLEF "@t" reader and writer. This is the second date-time reader of the engine, kept
// apart on purpose from the expression language's parse_date_time (oskel/value/value/date_time.h):
// a CLEF timestamp is one RFC 3339 form, extended with the signed expanded years that
// format_utc_date_time writes after 9999 (so an export reads back), and a failure names its
// reason ("premature end of input", "trailing input", ...); the expression reader instead takes
// RFC 2822 and offsetless forms too, and gives none. Calendar arithmetic is shared with it.

#include "oskel/tl/clef/clef_time.h"

#include <cstring>
#include <optional>

#include "oskel/std/u128.h"
#include "oskel/tl/clef/clef_error.h"

namespace oskel::tl {
namespace {

using TimeKind = ClefTimeError::Kind;

// A cursor over the text, failing with the error its position explains.
class TimeText {
 public:
  explicit TimeText(std::string_view s) : s_(s) {}

  bool at_end() const { return p_ >= s_.size(); }
  char peek() const { return s_[p_]; }
  void advance() { ++p_; }
  Error failure() const {
    return ClefTimeError::error(at_end() ? TimeKind::TooShort : TimeKind::Invalid);
  }

  // Exactly `count` decimal digits.
  Result<std::uint32_t> digits(int count) {
    std::uint32_t v = 0;
    for (int i = 0; i < count; ++i) {
      if (at_end() || peek() < '0' || peek() > '9') return fail(failure());
      v = v * 10 + static_cast<std::uint32_t>(peek() - '0');
      advance();
    }
    return v;
  }

  Result<void> literal(char c) {
    if (at_end() || peek() != c) return fail(failure());
    advance();
    return {};
  }

  bool take(char c) {
    if (!at_end() && peek() == c) {
      advance();
      return true;
    }
    return false;
  }

  void skip_whitespace() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      advance();
    }
  }

  // "UTC" in any letter case.
  bool take_utc() {
    if (s_.size() - p_ < 3) return false;
    for (std::size_t i = 0; i < 3; ++i) {
      const char c = static_cast<char>(s_[p_ + i] | 0x20);
      if (c != "utc"[i]) return false;
    }
    p_ += 3;
    return true;
  }

 private:
  std::string_view s_;
  std::size_t p_ = 0;
};

Error out_of_range() { return ClefTimeError::error(TimeKind::OutOfRange); }

// The form nearly every event's text takes, "YYYY-MM-DDTHH:MM:SS", a fraction or none, then "Z",
// read at fixed places without the cursor's test per character. Anything else, a refusal
// included, is left to the general reader (none here), which reads such a text the same way.
std::optional<value::Instant> parse_common_form(std::string_view s) {
  if (s.size() < 20 || s.back() != 'Z' || s[4] != '-' || s[7] != '-' || s[10] != 'T' ||
      s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  bool digits = true;
  const auto two = [&](std::size_t at) {
    const auto a = static_cast<unsigned>(s[at] - '0');
    const auto b = static_cast<unsigned>(s[at + 1] - '0');
    digits = digits && a <= 9 && b <= 9;
    return a * 10 + b;
  };
  const std::uint32_t century = two(0);
  const std::int64_t year = century * 100 + two(2);
  const std::uint32_t month = two(5);
  const std::uint32_t day = two(8);
  const std::uint32_t hour = two(11);
  const std::uint32_t minute = two(14);
  const std::uint32_t second = two(17);
  if (!digits) return std::nullopt;
  std::uint32_t nanos = 0;
  const std::size_t end = s.size() - 1;
  if (end != 19) {
    if (s[19] != '.') return std::nullopt;
    int n = 0;
    for (std::size_t at = 20; at < end; ++at, ++n) {
      const auto d = static_cast<unsigned>(s[at] - '0');
      if (d > 9) return std::nullopt;
      if (n < 9) nanos = nanos * 10 + d;
    }
    if (n == 0) return std::nullopt;
    for (int i = n; i < 9; ++i) nanos *= 10;
  }
  const std::optional<std::int64_t> seconds =
      value::civil_seconds(year, month, day, hour, minute, second);
  if (!seconds) return std::nullopt;
  return value::Instant{value::Duration{*seconds, static_cast<std::int32_t>(nanos)}};
}

}  // namespace

Result<value::Instant> parse_clef_date_time(std::string_view text) {
  if (auto common = parse_common_form(text)) return *common;
  TimeText t(text);
  // A signed year is the expanded form that the writer uses beyond year 9999: the sign, then
  // four or more digits (at most nine, so the number stays far inside every range below).
  std::int64_t year = 0;
  if (!t.at_end() && (t.peek() == '+' || t.peek() == '-')) {
    const bool negative = t.peek() == '-';
    t.advance();
    year = OSKEL_TRY(t.digits(4));
    for (int extra = 0; extra < 5 && !t.at_end() && t.peek() >= '0' && t.peek() <= '9'; ++extra) {
      year = year * 10 + (t.peek() - '0');
      t.advance();
    }
    if (negative) year = -year;
  } else {
    year = OSKEL_TRY(t.digits(4));
  }
  OSKEL_TRY(t.literal('-'));
  const std::uint32_t month = OSKEL_TRY(t.digits(2));
  OSKEL_TRY(t.literal('-'));
  const std::uint32_t day = OSKEL_TRY(t.digits(2));
  if (!(t.take('T') || t.take('t') || t.take(' '))) return fail(t.failure());
  const std::uint32_t hour = OSKEL_TRY(t.digits(2));
  OSKEL_TRY(t.literal(':'));
  const std::uint32_t minute = OSKEL_TRY(t.digits(2));
  OSKEL_TRY(t.literal(':'));
  const std::uint32_t second = OSKEL_TRY(t.digits(2));
  std::uint32_t nanos = 0;
  if (t.take('.')) {
    int n = 0;
    while (!t.at_end() && t.peek() >= '0' && t.peek() <= '9') {
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(t.peek() - '0');
      ++n;
      t.advance();
    }
    if (n == 0) return fail(t.failure());
    for (int i = n; i < 9; ++i) nanos *= 10;
  }
  t.skip_whitespace();
  std::int64_t offset_seconds = 0;
  if (!(t.take('Z') || t.take('z') || t.take_utc())) {
    if (t.at_end()) return fail(t.failure());
    const bool negative = t.peek() == '-';
    if (!negative && t.peek() != '+') return fail(t.failure());
    t.advance();
    const std::uint32_t oh = OSKEL_TRY(t.digits(2));
    if (!t.take(':')) t.take(' ');
    const std::uint32_t om = OSKEL_TRY(t.digits(2));
    if (oh > 23 || om > 59) return fail(out_of_range());
    offset_seconds = (negative ? -1 : 1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
  }
  t.skip_whitespace();
  if (!t.at_end()) return fail(ClefTimeError::error(TimeKind::Trailing));

  const std::optional<std::int64_t> local =
      value::civil_seconds(year, month, day, hour, minute, second);
  if (!local) return fail(out_of_range());
  return value::Instant{value::Duration{*local - offset_seconds, static_cast<std::int32_t>(nanos)}};
}

Result<std::uint64_t> instant_to_ticks(value::Instant instant) {
  const value::Duration d = instant.since_epoch;
  if (d.seconds < 0) return fail(out_of_range());
  // A second is a whole number of ticks, so only the fraction is divided: the count of
  // nanoseconds over 100 without a 128-bit division.
  const u128 ticks = u128(static_cast<std::uint64_t>(d.seconds)) * value::kTicksPerSecond +
                     static_cast<std::uint32_t>(d.nanos) / 100;
  // Beyond 64 bits (after the year 58456, reachable only through an expanded year) the count
  // would wrap onto an earlier instant.
  if (ticks > u128(UINT64_MAX)) return fail(out_of_range());
  return static_cast<std::uint64_t>(ticks);
}

value::Instant ticks_to_utc(std::uint64_t ticks) {
  constexpr auto kPerSecond = static_cast<std::uint64_t>(value::kTicksPerSecond);
  return value::Instant{value::Duration{static_cast<std::int64_t>(ticks / kPerSecond),
                                        static_cast<std::int32_t>(ticks % kPerSecond * 100)}};
}

namespace {

// "YYYY-MM-DDTHH:MM:SS" of a civil date-time; a year above 9999 with a plus sign, so that the
// reader above takes it back. Instants come from 64-bit tick counts, so the year is never below 1.
char* put_date_and_clock(const value::CivilDateTime& c, char* out) {
  if (c.year > 9999) *out++ = '+';
  return value::write_date_and_clock(c, out);
}

// "[.fraction]+00:00".
char* put_fraction(std::uint32_t nanos, char* out) {
  out = value::write_exact_fraction(nanos, out);
  std::memcpy(out, "+00:00", 6);
  return out + 6;
}

}  // namespace

std::string format_utc_date_time(value::Instant instant) {
  const value::CivilDateTime c = value::civil_at_offset(instant, 0);
  char text[kUtcDateTimeMaxLength];
  char* end = put_fraction(c.nanos, put_date_and_clock(c, text));
  return std::string(text, static_cast<std::size_t>(end - text));
}

std::size_t write_utc_date_time(std::uint64_t ticks, char* out) {
  constexpr std::uint64_t kPerSecond = static_cast<std::uint64_t>(value::kTicksPerSecond);
  constexpr std::uint64_t kPerDay = kPerSecond * 86'400;
  // Events of one export mostly share their second with the event before: the text up to the
  // fraction is kept from the last call.
  struct Second {
    std::uint64_t second = UINT64_MAX;
    char text[32];
    std::size_t size = 0;
  };
  thread_local Second last;
  const std::uint64_t second = ticks / kPerSecond;
  if (last.second != second) {
    const std::uint64_t day = ticks / kPerDay;
    value::CivilDateTime c = value::civil_at_offset(ticks_to_utc(day * kPerDay), 0);
    const auto in_day = static_cast<std::uint32_t>(second - day * 86'400);
    c.hour = in_day / 3600;
    c.minute = in_day / 60 % 60;
    c.second = in_day % 60;
    char* end = put_date_and_clock(c, last.text);
    last.size = static_cast<std::size_t>(end - last.text);
    last.second = second;
  }
  std::memcpy(out, last.text, last.size);
  const auto nanos = static_cast<std::uint32_t>(ticks % kPerSecond * 100);
  const char* end = put_fraction(nanos, out + last.size);
  return static_cast<std::size_t>(end - out);
}

}  // namespace oskel::tl
