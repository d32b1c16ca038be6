/*
 * Checks the date and time functions against tables whose rows hold the arguments and the wanted
 * result as JSON text. Arguments go through v() into values, the function runs, and show() turns
 * its result back into text for a string comparison. Instants, offsets and durations are counts of
 * 100 ns ticks, and instant 0 is 0001-01-01T00:00:00Z. A refused argument or an unrepresentable
 * result is expected as an absent value, not an error. The last test finds the functions by name
 * in the catalogue instead of calling them directly.
 */
#include "oskel/value/functions/datetime.h"

#include <gtest/gtest.h>

#include <string>

#include "oskel/value/functions/builtin_catalogue.h"
#include "oskel/value/json/read_complete.h"
#include "oskel/value/json/write.h"

namespace oskel::value {
namespace {

// A value from its JSON text; "text:..." for a string not written as JSON (any length).
Value v(std::string_view json) {
  // The whole text must be one JSON value, so a string argument in a table carries its own escaped
  // quotes.
  auto r = json_grammar_parse_complete(json);
  EXPECT_TRUE(r) << json;
  return std::move(*r).into_owned_tree();
}

// An absent value has no JSON text and gets a bare word. A real string is written with quotes, so
// the two cannot be confused.
std::string show(const Value& x) { return x.is_absent() ? "undefined" : write_json_string(x); }

// One tick is 100 ns: 3,600 s times 10,000,000 ticks gives 36,000,000,000.
constexpr int64_t kHour = 36'000'000'000;
constexpr int64_t kSecond = 10'000'000;
constexpr int64_t k20240102T03 = 638'397'612'000'000'000;  // 2024-01-02T03:00:00Z

// Writes a tick count as JSON number text, so that rows can do arithmetic on the constants above.
std::string n(int64_t x) { return std::to_string(x); }

// The offset is cut to whole seconds toward zero and added to the instant, and the part is read
// from that local time. Instant and offset must be whole numbers, though 1.0 counts as one, and
// part names are matched in lower case.
TEST(DateTimeFunctionsTest, DatePart) {
  struct Case {
    std::string instant, part, offset, want;
  };
  // "date" gives the instant at which the local day begins, not the local midnight read as UTC.
  // For 03:00Z at +5 h the local time is 08:00, so "date" is 19:00Z of the day before and "time"
  // is 8 h; the two add up to the instant again. In the 754 s rows, 754 is 12 min 34 s.
  const Case cases[] = {
      {"0", "\"year\"", "0", "1"},
      {"0", "\"month\"", "0", "1"},
      {"0", "\"day\"", "0", "1"},
      {"0", "\"weekday\"", "0", "1"},  // 0001-01-01 was a Monday
      {"0", "\"date\"", "0", "0"},
      {"0", "\"time\"", "0", "0"},
      {"0", "\"Year\"", "0", "undefined"},
      {"0", "\"week\"", "0", "undefined"},
      {"0", "\"hour\"", "863990000000", "23"},
      {"0", "\"hour\"", "864000000000", "undefined"},
      {"0", "\"second\"", "19000000", "1"},    // 1.9 s counts as 1 s
      {"0", "\"second\"", "-19000000", "59"},  // -1.9 s counts as -1 s
      {n(k20240102T03), "\"second\"", "-19000000", "59"},
      {n(k20240102T03), "\"hour\"", n(5 * kHour), "8"},
      {n(k20240102T03), "\"date\"", n(5 * kHour), n(638'397'324'000'000'000)},  // 01T19:00Z
      {n(k20240102T03), "\"time\"", n(5 * kHour), n(8 * kHour)},
      {n(k20240102T03), "\"day\"", n(-5 * kHour), "1"},
      {n(k20240102T03), "\"hour\"", n(-5 * kHour), "22"},
      {n(k20240102T03 + 754 * kSecond), "\"minute\"", "0", "12"},
      {n(k20240102T03 + 754 * kSecond), "\"second\"", "0", "34"},
      {n(k20240102T03), "\"weekday\"", "0", "2"},
      {n(k20240102T03), "\"month\"", "0", "1"},
      {n(k20240102T03), "\"year\"", "1.0", "2024"},
      {n(k20240102T03), "\"year\"", "0.5", "undefined"},
      {n(k20240102T03), "\"year\"", "\"0\"", "undefined"},
      {n(k20240102T03), "1", "0", "undefined"},
      {"\"0\"", "\"year\"", "0", "undefined"},
      {"1.5", "\"year\"", "0", "undefined"},
      // A local day that begins before the epoch and a year before 0 have no unsigned number.
      {"0", "\"date\"", "-10000000", "undefined"},
      {"1", "\"date\"", "0", "0"},
      {"-1", "\"year\"", "0", "0"},
      {"-9223372036854775808", "\"year\"", "0", "undefined"},
      {"-9223372036854775808", "\"date\"", "0", "undefined"},
      {"9223372036854775807", "\"year\"", "0", "29228"},
      {"9223372036854775807", "\"date\"", "0", "9223371936000000000"},
  };
  // EXPECT lets the loop go on after a mismatch, and the streamed arguments tell which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(show(fn_kiv_datepart(v(c.instant), v(c.part), v(c.offset))), c.want)
        << c.instant << " " << c.part << " " << c.offset;
  }
}

// The second argument is a decimal number of hours, strictly between -24 and 24. It is turned into
// whole seconds before it is added, and the sum is wrapped into a single day.
TEST(DateTimeFunctionsTest, TimeOfDay) {
  const int64_t t23 = k20240102T03 + 20 * kHour;  // 2024-01-02T23:00:00Z
  struct Case {
    std::string instant, hours, want;
  };
  // 23 h - 23.5 h is -0.5 h, which wraps to 23.5 h. Only the offset loses its fraction of a
  // second: the 5 extra ticks of the instant survive. 23.99972 h becomes 86,398 s, or 23:59:58,
  // and 23:00 plus that wraps to 22:59:58.
  const Case cases[] = {
      {n(t23), "2", n(kHour)},  // wrapped past midnight
      {n(t23), "0", n(23 * kHour)},
      {n(t23), "-23.5", n(23 * kHour + 30 * 60 * kSecond)},
      {n(t23), "5.5", n(4 * kHour + 30 * 60 * kSecond)},
      {n(t23), "0.00013", n(23 * kHour)},  // 0.468 s: the fraction of a second is dropped
      {n(t23 + 5), "0", n(23 * kHour + 5)},
      {n(t23), "24", "undefined"},
      {n(t23), "-24", "undefined"},
      {n(t23), "23.99972", n(22 * kHour + 59 * 60 * kSecond + 58 * kSecond)},  // 86,398.992 s
      {n(t23), "\"2\"", "undefined"},
      {n(t23), "79228162514264337593543950335", "undefined"},  // the product leaves the decimals
      {n(t23), "7922816251426433759354395033.5", "undefined"},
      {"\"x\"", "2", "undefined"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(fn_kiv_timeofday(v(c.instant), v(c.hours))), c.want)
        << c.instant << " " << c.hours;
  }
}

// The text shows local time with seven fractional digits, one per tick position, then the offset,
// or Z when the offset comes to 0 s.
TEST(DateTimeFunctionsTest, ToIsoString) {
  struct Case {
    std::string instant, offset, want;
  };
  // The year limit applies to the local time, not the instant: the last tick of 9999 is written at
  // offset 0 but refused at +1 h. Year 0 is a leap year here, so its first day is 366 days before
  // instant 0.
  const Case cases[] = {
      {"0", "0", "\"0001-01-01T00:00:00.0000000Z\""},
      {"0", "36000000000", "\"0001-01-01T01:00:00.0000000+01:00\""},
      {"-1", "0", "\"0000-12-31T23:59:59.9999999Z\""},
      {n(k20240102T03 + 1'234'567), "0", "\"2024-01-02T03:00:00.1234567Z\""},
      {n(k20240102T03 + 1'234'567), n(2 * kHour), "\"2024-01-02T05:00:00.1234567+02:00\""},
      {n(k20240102T03), n(-(5 * kHour + 30 * 60 * kSecond)),
       "\"2024-01-01T21:30:00.0000000-05:30\""},
      {n(k20240102T03), "5000000", "\"2024-01-02T03:00:00.0000000Z\""},  // 0.5 s is 0 s
      // An offset that is not whole minutes keeps its seconds, so the text names the instant.
      {n(k20240102T03), n(3601 * kSecond), "\"2024-01-02T04:00:01.0000000+01:00:01\""},
      {n(k20240102T03), "864000000000", "undefined"},
      {n(k20240102T03), "\"0\"", "undefined"},
      // Years outside 0000..9999.
      {"3155378975999999999", "0", "\"9999-12-31T23:59:59.9999999Z\""},
      {"3155378975999999999", n(kHour), "undefined"},
      {"3155378976000000000", "0", "undefined"},
      {n(-366 * 864'000'000'000LL), "0", "\"0000-01-01T00:00:00.0000000Z\""},
      {n(-366 * 864'000'000'000LL), "-10000000", "undefined"},
      {"-9223372036854775808", "0", "undefined"},
      {"true", "0", "undefined"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(fn_kiv_toisostring(v(c.instant), v(c.offset))), c.want)
        << c.instant << " " << c.offset;
  }
  // show() compares written text alone, so the stored form is checked apart: this 28-character
  // text is a Str, while the short duration in the next test is an InlineStr. Both carry the
  // escape flag although nothing in them needs escaping.
  Value text = fn_kiv_toisostring(v("0"), v("0"));
  EXPECT_EQ(text.kind(), Kind::Str);
  EXPECT_TRUE(text.needs_escape());
}

// These functions all take one argument, so a single table can hold them through a function
// pointer.
TEST(DateTimeFunctionsTest, TextsAndDurations) {
  struct Case {
    Value (*f)(Value);
    std::string arg, want;
  };
  // In "-1.02:00" the sign belongs to the days alone: -24 h + 2 h = -22 h, not -26 h. A bare "3"
  // means days. fn_kiv_datetime refuses a time of day without a zone. fn_kiv_totalmilliseconds
  // divides a number by 10,000 but reads a string as a duration. fn_timestamp returns the upper 64
  // bits of an unsigned 128-bit id, so 2^64 + 5 gives 1.
  const Case cases[] = {
      {fn_kiv_totimestring, "-1", "\"-00:00:00.0000001\""},
      {fn_kiv_totimestring, n(864'000'000'001), "\"1.00:00:00.0000001\""},
      {fn_kiv_totimestring, "0", "\"00:00:00\""},
      {fn_kiv_totimestring, "\"00:00:01\"", "undefined"},
      {fn_kiv_totimestring, "0.5", "undefined"},
      {fn_kiv_timespan, "\"-1.02:00\"", n(-22 * kHour)},
      {fn_kiv_timespan, "\"3\"", n(3 * 864'000'000'000LL)},
      {fn_kiv_timespan, "\"1.5\"", "undefined"},
      {fn_kiv_timespan, "\"10675200\"", "undefined"},  // beyond 64 bits of ticks
      {fn_kiv_timespan, "3", "undefined"},
      {fn_kiv_datetime, "\"2024-01-02T03:00:00Z\"", n(k20240102T03)},
      {fn_kiv_datetime, "\"2024-01-02 05:00 +02\"", n(k20240102T03)},
      {fn_kiv_datetime, "\"Tue, 2 Jan 2024 03:00:00 +0000\"", n(k20240102T03)},
      {fn_kiv_datetime, "\"2024-01-02T03:00:00\"", "undefined"},
      {fn_kiv_datetime, "\"+30000-01-01\"", "undefined"},
      {fn_kiv_datetime, "20240102", "undefined"},
      {fn_kiv_totalmilliseconds, "15000", "1.5"},
      {fn_kiv_totalmilliseconds, "\"00:00:01\"", "1000"},
      {fn_kiv_totalmilliseconds, "1", "0.0001"},
      {fn_kiv_totalmilliseconds, "-2.5", "-0.00025"},
      {fn_kiv_totalmilliseconds, "true", "undefined"},
      {fn_kiv_totalmilliseconds, "\"x\"", "undefined"},
      {fn_kiv_totalmilliseconds, "79228162514264337593543950335", "7922816251426433759354395.0335"},
      {fn_timestamp, "18446744073709551621", "1"},  // 2^64 + 5
      {fn_timestamp, "5", "0"},
      {fn_timestamp, "5.0", "0"},
      {fn_timestamp, "340282366920938463463374607431768211455", "18446744073709551615"},
      {fn_timestamp, "-1", "undefined"},
      {fn_timestamp, "1.5", "undefined"},
      {fn_timestamp, "\"5\"", "undefined"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.f(v(c.arg))), c.want) << c.arg;
  Value span = fn_kiv_totimestring(v("0"));
  EXPECT_EQ(span.kind(), Kind::InlineStr);
  EXPECT_TRUE(span.needs_escape());
}

// The result is the zone's offset in ticks at the given instant, so one zone can give different
// answers: London is +1 h in July and 0 in January. Zone names are case-sensitive, and an unknown
// one gives an absent value.
TEST(DateTimeFunctionsTest, OffsetIn) {
  const std::string july = "638566416000000000";     // 2024-07-15T12:00:00Z
  const std::string january = "638409168000000000";  // 2024-01-15T12:00:00Z
  struct Case {
    std::string zone, instant, want;
  };
  const Case cases[] = {
      {"\"Europe/London\"", july, "36000000000"},   {"\"Europe/London\"", january, "0"},
      {"\"US/Eastern\"", january, "-180000000000"}, {"\"Zulu\"", july, "0"},
      {"\"europe/london\"", july, "undefined"},     {"\"Nowhere/Special\"", july, "undefined"},
      {"\"Europe/London\"", "1.5", "undefined"},    {"1", july, "undefined"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(fn_kiv_offsetin(v(c.zone), v(c.instant))), c.want) << c.zone;
  }
}

// The catalogue hands out these bodies: a call by name reaches them.
TEST(DateTimeFunctionsTest, CatalogueEntries) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string want;
  };
  // Arguments sit in a vector because their number differs by row. The interval and bucket rows
  // have no table above, so this is where their results are checked.
  const std::vector<Case> cases = {
      {"kiv_datepart", {"0", "\"weekday\"", "0"}, "1"},
      {"kiv_datetime", {"\"0001-01-01\""}, "0"},
      {"kiv_offsetin", {"\"Europe/London\"", "638566416000000000"}, "36000000000"},
      {"kiv_timeofday", {"36000000000", "1"}, "72000000000"},
      {"kiv_timespan", {"\"01:00\""}, "36000000000"},
      {"kiv_toisostring", {"0", "0"}, "\"0001-01-01T00:00:00.0000000Z\""},
      {"kiv_totimestring", {"36000000000"}, "\"01:00:00\""},
      {"kiv_totalmilliseconds", {"36000000000"}, "3600000"},
      {"timestamp", {"18446744073709551621"}, "1"},
      {"interval", {"0", "10", "-1"}, "-10"},
      {"bucket", {"1", "0.01"}, "0.9900990099009901"},
  };
  const auto catalogue = builtin_function_catalogue();
  for (const auto& c : cases) {
    auto it = std::find_if(catalogue.begin(), catalogue.end(),
                           [&](const BuiltinFunction& f) { return f.name == c.name; });
    // ASSERT, not EXPECT: the iterator is dereferenced next, which is not allowed at end().
    ASSERT_NE(it, catalogue.end()) << c.name;
    // The argument count picks the alternative to fetch below, and std::get throws if the body
    // holds another one. Checking the arity first turns a wrong row into a plain failure.
    ASSERT_EQ(it->arity, c.args.size()) << c.name;
    const BuiltinImplementation body = it->implementation();
    Value got;
    // A row with more than three arguments needs a new case here.
    switch (c.args.size()) {
      case 1: got = std::get<UnaryBuiltin>(body)(v(c.args[0])); break;
      case 2: got = std::get<BinaryBuiltin>(body)(v(c.args[0]), v(c.args[1])); break;
      case 3: got = std::get<TernaryBuiltin>(body)(v(c.args[0]), v(c.args[1]), v(c.args[2])); break;
    }
    EXPECT_EQ(show(got), c.want) << c.name;
  }
}

}  // namespace
}  // namespace oskel::value
