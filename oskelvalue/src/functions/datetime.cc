/*
 * Implements the date and time functions over numbers that count ticks of 100 nanoseconds.
 * Arguments are first converted to an instant, a duration or a text, then an offset in seconds
 * turns the instant into civil fields, from which a number or a text is made. A failed conversion
 * or a value out of range ends the call with an absent value, not an error. The only shared state
 * is the table of date part names, which is built once and then only read.
 */
#include "oskel/value/functions/datetime.h"

#include <array>
#include <limits>
#include <string>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "oskel/std/decimal_text.h"

namespace oskel::value {
namespace {

// One second short of a day (24 x 3600 - 1), so the hours of an accepted offset are at most 23.
constexpr int64_t kMaxOffsetSeconds = 86'399;

// A tick argument's whole seconds, truncated toward zero, when within one day either way.
std::optional<int64_t> offset_seconds(Value offset) {
  auto d = number_to_duration(std::move(offset));
  if (!d) return std::nullopt;
  // A negative duration keeps its seconds rounded down and its nanos positive: -1.5 s is held as
  // -2 s plus 500,000,000 ns. Adding one second gives -1, the truncated value; without it negative
  // offsets would round away from zero.
  const int64_t s = d->seconds < 0 && d->nanos > 0 ? d->seconds + 1 : d->seconds;
  if (s < -kMaxOffsetSeconds || s > kMaxOffsetSeconds) return std::nullopt;
  return s;
}

std::optional<Instant> instant_arg(Value v) {
  auto d = number_to_duration(std::move(v));
  if (!d) return std::nullopt;
  return number_to_instant(*d);
}

Value from_u64(uint64_t v) { return Value::decimal(Decimal::from_u64(v)); }

uint64_t time_of_day_ticks(const CivilDateTime& c) {
  // Nanoseconds below a whole tick are dropped. 01:02:03.5 is 3723 s and 5,000,000 ticks,
  // 37,235,000,000 in all.
  return (uint64_t{c.hour} * 3600 + c.minute * 60 + c.second) * kTicksPerSecond + c.nanos / 100;
}

using PartFn = Value (*)(Instant, const CivilDateTime&);

// Subtracting the local time of day from the instant gives the instant at which the local day
// began, not a midnight in UTC. For 03:00 UTC at offset +1 h the local time is 04:00, so the
// result is 23:00 UTC of the day before.
Value part_date(Instant i, const CivilDateTime& c) {
  auto ticks = duration_to_ticks(i.since_epoch);
  if (!ticks) return Value::absent();
  // Signed 128-bit arithmetic lets the difference fall below zero and be tested, where an unsigned
  // one would wrap.
  const i128 start = i128(*ticks) - static_cast<i128>(time_of_day_ticks(c));
  // A local day that began before the epoch has no unsigned tick number.
  if (start < 0) return Value::absent();
  return from_u64(static_cast<uint64_t>(start));
}
Value part_time(Instant, const CivilDateTime& c) { return from_u64(time_of_day_ticks(c)); }
Value part_year(Instant, const CivilDateTime& c) {
  // A negative year would wrap to a huge number in the unsigned cast.
  if (c.year < 0) return Value::absent();
  return from_u64(static_cast<uint64_t>(c.year));
}
Value part_month(Instant, const CivilDateTime& c) { return from_u64(c.month); }
Value part_day(Instant, const CivilDateTime& c) { return from_u64(c.day); }
Value part_hour(Instant, const CivilDateTime& c) { return from_u64(c.hour); }
Value part_minute(Instant, const CivilDateTime& c) { return from_u64(c.minute); }
Value part_second(Instant, const CivilDateTime& c) { return from_u64(c.second); }
Value part_weekday(Instant, const CivilDateTime& c) { return from_u64(c.weekday); }

const boost::unordered_flat_map<std::string_view, PartFn>& date_part_table() {
  static const boost::unordered_flat_map<std::string_view, PartFn> table = {
      {"date", part_date},     {"time", part_time},     {"year", part_year},
      {"month", part_month},   {"day", part_day},       {"hour", part_hour},
      {"minute", part_minute}, {"second", part_second}, {"weekday", part_weekday},
  };
  return table;
}

}  // namespace

Value fn_kiv_datepart(Value instant, Value part, Value offset) {
  auto i = instant_arg(std::move(instant));
  if (!i) return Value::absent();
  auto name = ShortStr::from_string_value(std::move(part));
  if (!name) return Value::absent();
  auto off = offset_seconds(std::move(offset));
  if (!off) return Value::absent();
  const auto& table = date_part_table();
  // Part names match exactly: "year" is found, "Year" gives an absent value.
  auto it = table.find(name->first.as_str());
  if (it == table.end()) return Value::absent();
  return it->second(*i, civil_at_offset(*i, *off));
}

Value fn_kiv_datetime(Value text) {
  auto s = ShortStr::from_string_value(std::move(text));
  if (!s) return Value::absent();
  auto ticks = parse_date_time_ticks(s->first.as_str());
  if (!ticks) return Value::absent();
  return Value::decimal(Decimal::from_i64(*ticks));
}

// The offset is the zone's at this one instant. It comes back as a tick count, the form
// fn_kiv_datepart and fn_kiv_toisostring take, while fn_kiv_timeofday wants hours.
Value fn_kiv_offsetin(Value zone, Value instant) {
  auto name = ShortStr::from_string_value(std::move(zone));
  if (!name) return Value::absent();
  auto i = instant_arg(std::move(instant));
  if (!i) return Value::absent();
  auto off = zone_offset_at(*i, name->first.as_str());
  if (!off) return Value::absent();
  return duration_to_number(*off);
}

Value fn_kiv_timeofday(Value instant, Value hours) {
  auto i = instant_arg(std::move(instant));
  if (!i || !hours.is_decimal()) return Value::absent();
  auto product = hours.as_decimal().checked_mul(Decimal::from_u64(3600));
  if (!product) return Value::absent();
  // Fractional hours work, cut to whole seconds toward zero: 5.5 gives 19,800 s. 24 gives 86,400 s
  // and is refused by the range test below.
  auto whole = product->trunc().to_i128();
  if (!whole || *whole < -kMaxOffsetSeconds || *whole > kMaxOffsetSeconds) return Value::absent();
  const CivilDateTime c = civil_at_offset(*i, static_cast<int64_t>(*whole));
  return from_u64(time_of_day_ticks(c));
}

Value fn_kiv_timespan(Value text) {
  auto s = ShortStr::from_string_value(std::move(text));
  if (!s) return Value::absent();
  auto d = parse_time_span(s->first.as_str());
  if (!d) return Value::absent();
  return duration_to_number(*d);
}

Value fn_kiv_toisostring(Value instant, Value offset) {
  auto i = instant_arg(std::move(instant));
  if (!i) return Value::absent();
  auto off = offset_seconds(std::move(offset));
  if (!off) return Value::absent();
  const CivilDateTime c = civil_at_offset(*i, *off);
  // Four year digits keep the text in the RFC 3339 shape.
  if (c.year < 0 || c.year > 9999) return Value::absent();
  // After the date and clock at most 17 more characters follow: a point, seven digits and an
  // offset of nine, as in +01:01:01.
  char text[48];
  char* out = write_date_and_clock(c, text);
  *out++ = '.';
  // Seven digits hold a fraction in whole ticks, zeros included: half a second is written as
  // 5000000.
  out = format_padded_u64(c.nanos / 100, 7, out);
  if (*off == 0) {
    *out++ = 'Z';
  } else {
    // The offset is below a day, so each of its fields has two digits.
    const uint64_t a = static_cast<uint64_t>(*off < 0 ? -*off : *off);
    *out++ = *off < 0 ? '-' : '+';
    out = format_padded_u64(a / 3600, 2, out);
    *out++ = ':';
    // An offset of 19,800 s has 5 whole hours, and the remaining 1,800 s make 30 minutes: +05:30.
    out = format_padded_u64(a % 3600 / 60, 2, out);
    // Seconds are written only when the offset has some, so the common offsets keep the short
    // form.
    if (a % 60 != 0) {
      *out++ = ':';
      out = format_padded_u64(a % 60, 2, out);
    }
  }
  return Value::string(std::string_view(text, static_cast<size_t>(out - text)), true);
}

Value fn_kiv_totimestring(Value duration) {
  auto d = number_to_duration(std::move(duration));
  if (!d) return Value::absent();
  return Value::string(format_time_span(*d), true);
}

Value fn_kiv_totalmilliseconds(Value duration) {
  // A number is already a tick count; anything else goes through the text parser, which gives an
  // absent value for what it can't read.
  Value ticks = duration.is_decimal() ? std::move(duration) : fn_kiv_timespan(std::move(duration));
  // as_decimal below needs a number, so a failed parse has to leave here.
  if (ticks.is_absent()) return ticks;
  // The quotient keeps its fraction: 15,000 ticks are 1.5 milliseconds.
  auto ms = ticks.as_decimal().checked_div(Decimal::from_u64(kTicksPerMillisecond));
  if (!ms) return Value::absent();
  return Value::decimal(*ms);
}

Value fn_timestamp(Value id) {
  u128 n = 0;
  if (id.is_uint128()) {
    n = id.as_uint128();
  } else if (id.is_decimal()) {
    auto whole = id.as_decimal().to_u128();
    if (!whole) return Value::absent();
    n = *whole;
  } else {
    return Value::absent();
  }
  // The result is the upper 64 bits of the id, so 5 x 2^64 + 7 gives 5.
  return from_u64(static_cast<uint64_t>(n >> 64));
}

}  // namespace oskel::value
