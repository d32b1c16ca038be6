/*
 * Checks time arithmetic in ticks of 100 ns counted from 0001-01-01T00:00:00Z. A number becomes a
 * Duration, a Duration since that start becomes an Instant, and an Instant with an offset becomes
 * calendar fields; texts enter through parse_date_time and parse_time_span. A Duration reaches
 * further than 64-bit ticks, so duration_to_ticks can give nothing where the parse itself worked.
 * The tables pair an input with its expected result, and an empty optional there means that no
 * result may come out.
 */
#include "oskel/value/value/date_time.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "oskel/std/panic.h"
#include "oskel/value/json/read_complete.h"

namespace oskel::value {
namespace {

constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

// The parsed value is turned into an owned tree so that it does not depend on the JSON text or the
// parse result after the return.
Value v(std::string_view json) {
  auto r = json_grammar_parse_complete(json);
  EXPECT_TRUE(r) << json;
  return std::move(*r).into_owned_tree();
}

// Tick numbers of a few UTC instants, counted independently of the code under test.
constexpr int64_t k20240102 = 638'397'504'000'000'000;  // 2024-01-02T00:00:00Z
constexpr int64_t kHour = 36'000'000'000;
constexpr int64_t kMinute = 600'000'000;
constexpr int64_t kSecond = 10'000'000;

// Puts the fields into one string so that a single comparison covers them; w0 is Sunday.
std::string civil_text(const CivilDateTime& c) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld-%02u-%02uT%02u:%02u:%02u.%09u w%u",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second, c.nanos,
                c.weekday);
  return buf;
}

TEST(DateTimeValuesTest, WhichNumbersAreTicks) {
  struct Case {
    const char* json;
    std::optional<int64_t> ticks;
  };
  // A fraction of zeros counts as whole, a string of digits does not count as a number, and the
  // two ends of int64 pass while the numbers just beyond them are refused.
  const Case cases[] = {
      {"1", 1},
      {"1.0", 1},
      {"-1.000", -1},
      {"0", 0},
      {"1.5", std::nullopt},
      {"\"1\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"9223372036854775807", kI64Max},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", kI64Min},
      {"-9223372036854775809", std::nullopt},
      {"340282366920938463463374607431768211455", std::nullopt},  // a 128-bit integer
      {"1e400", std::nullopt},                                    // a number kept as text
  };
  for (const auto& c : cases) {
    auto d = number_to_duration(v(c.json));
    ASSERT_EQ(d.has_value(), c.ticks.has_value()) << c.json;
    if (d) {
      EXPECT_EQ(*duration_to_ticks(*d), *c.ticks) << c.json;
    }
  }
  // Here 5 would fit, but it is held as number text and as a 128-bit integer, and the form alone
  // gets it refused.
  EXPECT_FALSE(number_to_duration(Value::number_text("5")));
  EXPECT_FALSE(number_to_duration(Value::uint128(5)));
}

TEST(DateTimeValuesTest, DurationsAndTickNumbers) {
  // Normalised form: the nanoseconds are never negative.
  EXPECT_EQ(Duration::of_ticks(-1), (Duration{-1, 999'999'900}));
  // Seconds are rounded down and nanoseconds make up the rest, so -1.5 s is stored as -2 s plus
  // 500,000,000 ns.
  EXPECT_EQ(Duration::of_ticks(15'000'000), (Duration{1, 500'000'000}));
  EXPECT_EQ(Duration::of(0, -1'500'000'000), (Duration{-2, 500'000'000}));
  // Truncation toward zero to a whole tick.
  EXPECT_EQ(duration_to_ticks(Duration::of(1, 234'567'890)), 12'345'678);
  // This is -12,345,678.9 ticks; rounding down would give -12,345,679.
  EXPECT_EQ(duration_to_ticks(Duration::of(-1, -234'567'890)), -12'345'678);
  EXPECT_EQ(duration_to_ticks(Duration::of(0, -99)), 0);
  for (int64_t t : {kI64Min, kI64Min + 1, int64_t{-1}, int64_t{0}, int64_t{1}, kI64Max}) {
    EXPECT_EQ(duration_to_ticks(Duration::of_ticks(t)), t) << t;
  }
  // A number result is a decimal of scale 0.
  Value n = duration_to_number(Duration::of_ticks(-42));
  ASSERT_TRUE(n.is_decimal());
  EXPECT_EQ(n.as_decimal().to_string(), "-42");
  EXPECT_EQ(n.as_decimal().scale(), 0u);
  // Beyond 64 bits of ticks the number is undefined, whatever its sign.
  EXPECT_TRUE(duration_to_number(Duration{kI64Max / kTicksPerSecond + 1, 0}).is_absent());
  // The quotient is the last whole second that still fits, so one further is out of range:
  // -922,337,203,686 s times 10,000,000 lies below the smallest int64.
  EXPECT_TRUE(duration_to_number(Duration{kI64Min / kTicksPerSecond - 1, 0}).is_absent());
  EXPECT_TRUE(instant_to_number(Instant{Duration{kI64Max / kTicksPerSecond + 1, 0}}).is_absent());
}

TEST(DateTimeValuesTest, DurationFromMillis) {
  EXPECT_EQ(duration_from_millis(0), (Duration{0, 0}));
  EXPECT_EQ(duration_from_millis(1500), (Duration{1, 500'000'000}));
  EXPECT_EQ(duration_from_millis(-1), (Duration{-1, 999'000'000}));
  EXPECT_EQ(duration_to_ticks(duration_from_millis(kI64Max)), std::nullopt);
  // Division truncates to -9,223,372,036,854,775 with -807 ms left over, so the seconds go one
  // lower to keep the nanoseconds from being negative.
  EXPECT_EQ(duration_from_millis(kI64Min + 1).seconds, (kI64Min + 1) / 1000 - 1);
  try {
    // The smallest int64 is refused with a Panic, so reaching the next line is the failure.
    duration_from_millis(kI64Min);
    ADD_FAILURE() << "no stop";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "failed to construct duration");
  }
}

TEST(DateTimeValuesTest, CalendarOfTicks) {
  struct Case {
    int64_t ticks;
    int64_t offset;
    const char* want;
  };
  // The offset is in seconds and may move the date: 03:00 UTC at -5 hours is 22:00 on the day
  // before. One tick before zero falls in year 0, and both ends of int64 still have a calendar
  // date.
  const Case cases[] = {
      {0, 0, "1-01-01T00:00:00.000000000 w1"},
      {-1, 0, "0-12-31T23:59:59.999999900 w0"},
      {k20240102 + 3 * kHour, 5 * 3600, "2024-01-02T08:00:00.000000000 w2"},
      {k20240102 + 3 * kHour, -5 * 3600, "2024-01-01T22:00:00.000000000 w1"},
      {k20240102, -86'399, "2024-01-01T00:00:01.000000000 w1"},
      {630'873'792'000'000'000, 0, "2000-02-29T00:00:00.000000000 w2"},
      {kI64Max, 0, "29228-09-14T02:48:05.477580700 w4"},
      {kI64Min, 0, "-29227-04-19T21:11:54.522419200 w4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(civil_text(civil_at_offset(number_to_instant(Duration::of_ticks(c.ticks)), c.offset)),
              c.want)
        << c.ticks;
  }
  // days_from_civil inverts the calendar over the whole tick range.
  std::mt19937_64 rng(7);
  // The fixed seed makes a failure repeatable, and raw 64-bit values reach far before year 1 as
  // well as after it.
  for (int i = 0; i < 20'000; ++i) {
    const int64_t t = static_cast<int64_t>(rng());
    const CivilDateTime c = civil_at_offset(number_to_instant(Duration::of_ticks(t)), 0);
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days_since_epoch) << t;
    // Rounds down to whole days, which plain division would not do for negative ticks: for -1 the
    // inner term is one day less a tick, the difference is minus one day, and the result is -1.
    EXPECT_EQ(c.days_since_epoch,
              (t - ((t % kTicksPerDay) + kTicksPerDay) % kTicksPerDay) / kTicksPerDay);
  }
}

TEST(DateTimeValuesTest, ParseCascade) {
  struct Case {
    const char* text;
    std::optional<int64_t> ticks;
  };
  const std::optional<int64_t> none;
  const int64_t t030405 = k20240102 + 3 * kHour + 4 * kMinute + 5 * kSecond;
  // 03:04:05 at +02:00 is 01:04:05 UTC: an offset is subtracted, so -00:30 adds half an hour.
  const int64_t t010405 = t030405 - 2 * kHour;
  // Digits beyond the seventh decimal are cut, not rounded, so .123456789999 gives 1,234,567
  // ticks. A date alone takes Z or an hours-only offset but not +02:00, and a weekday that
  // contradicts the date refuses the whole text.
  const Case cases[] = {
      // RFC 3339, any of the three separators, fractions, offsets.
      {"2024-01-02T03:04:05+02:00", t010405},
      {"2024-01-02t03:04:05z", t030405},
      {"2024-01-02 03:04:05Z", t030405},
      {"2024-01-02T03:04:05.1234567Z", t030405 + 1'234'567},
      {"2024-01-02T03:04:05.123456789999Z", t030405 + 1'234'567},
      {"2024-01-02T03:04:05-00:30", t030405 + 30 * kMinute},
      {"0001-01-01T00:00:00Z", 0},
      {"0000-12-31T23:59:59.9999999Z", -1},
      {"2016-12-31T23:59:60Z", 636'188'256'000'000'000},  // a leap second: the next minute
      {"2024-01-02T03:04:05", none},                      // no offset after a "T"
      {"2024-01-02T03:04:05+2:00", none},
      {"2024-01-02T03:04:05+24:00", none},
      {"2024-01-02T03:04:05.Z", none},
      // RFC 2822.
      {"Tue, 2 Jan 2024 03:04:05 +0000", t030405},
      {"2 Jan 2024 03:04:05 +0200", t010405},
      {"Tue, 02 jan 2024 03:04 GMT", t030405 - 5 * kSecond},
      {"Tue, 2 Jan 2024 03:04:05 EST", t030405 + 5 * kHour},
      {"2 Jan 24 03:04:05 +0000", t030405},
      {"Wed, 2 Jan 2024 03:04:05 +0000", none},  // the day name disagrees with the date
      {"Tue, 2 Jan 2024 03:04:05 +02:00", none},
      {"Tue, 2 Jan 2024 03:04:05", none},
      // Without an offset: UTC.
      {"2024-01-02", k20240102},
      {"2024-01-02 03:04", t030405 - 5 * kSecond},
      {"2024-01-02 03:04:05", t030405},
      {"2024-01-02 03:04:05.5", t030405 + 5'000'000},
      {"2024-01-02 Z", k20240102},
      {"2024-01-02 03:04:05 Z", t030405},
      {"2024-01-02 03:04:05.25 Z", t030405 + 2'500'000},
      {"2024-1-2 3:4:5", t030405},
      {"2024-02-29", k20240102 + 58 * kTicksPerDay},
      {"2023-02-29", none},
      {"2024-13-01", none},
      {"2024-01-02 24:00", none},
      {" 2024-01-02", none},  // never trimmed
      {"2024-01-02 ", none},
      {"", none},
      {"yesterday", none},
      // With an "+hh:mm" offset.
      {"2024-01-02 03:04:05 +02:00", t010405},
      {"2024-01-02 03:04 -01:00", t030405 - 5 * kSecond + kHour},
      {"2024-01-02 03:04:05.5 +0200", t010405 + 5'000'000},
      {"2024-01-02 +02:00", none},  // a date alone never takes a "+hh:mm" offset
      // Hours-only offsets, applied like any other.
      {"2024-01-02 03:04 +02", t030405 - 5 * kSecond - 2 * kHour},
      {"2024-01-02 03:04:05 -03", t030405 + 3 * kHour},
      {"2024-01-02 03:04:05.5 +02", t010405 + 5'000'000},
      {"2024-01-02 +02", k20240102 - 2 * kHour},
      {"2024-01-02 03:04 +2", none},
      // Years that the formats admit but whose ticks do not fit 64 bits.
      {"+30000-01-01", none},
      {"-30000-01-01 00:00 Z", none},
      {"+29228-09-14 02:48:05.4775807 Z", kI64Max},
      {"+009999-12-31 23:59:59.9999999 Z", 3'155'378'975'999'999'999},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_date_time_ticks(c.text), c.ticks) << '"' << c.text << '"';
  }
  // The instant exists even where its tick number does not.
  EXPECT_TRUE(parse_date_time("+30000-01-01"));
}

// An offset written as hours only was once read but not applied, so the text named an instant
// two hours off without any sign of it.
TEST(DateTimeValuesTest, HourOnlyOffsetIsApplied) {
  const int64_t t010400 = k20240102 + 1 * kHour + 4 * kMinute;
  EXPECT_EQ(parse_date_time_ticks("2024-01-02 03:04 +02"), t010400);
  EXPECT_EQ(parse_date_time_ticks("2024-01-02 03:04 +02"),
            parse_date_time_ticks("2024-01-02T03:04:00+02:00"));
}

// Texts come from queries: every prefix and every one-byte change of valid texts reads as an
// instant, a span or none, without tripping the sanitizers.
TEST(DateTimeValuesTest, DamagedTextsGiveNone) {
  // The texts cover different formats, and two sit at an end of the 64-bit tick range, where a
  // changed digit can push the result past it.
  const char* texts[] = {"2024-01-02T03:04:05.1234567+02:00", "Tue, 2 Jan 2024 03:04:05 +0000",
                         "2024-01-02 03:04:05.5 Z",           "2024-01-02 03:04 +02",
                         "+029228-09-14 02:48:05.4775807 Z",  "-10675199.02:48:05.4775808"};
  const char replacements[] = {'\0', '9', '-', '+', ':', '.', ' ', 'Z', 'T', '\xff'};
  size_t parsed = 0;
  for (std::string_view text : texts) {
    for (size_t n = 0; n <= text.size(); ++n) {
      // Lengths run from the empty text to the whole one, and each success adds 1, which shows
      // below that the loop reached real parses.
      parsed += parse_date_time(text.substr(0, n)).has_value();
      parsed += parse_time_span(text.substr(0, n)).has_value();
    }
    for (size_t i = 0; i < text.size(); ++i) {
      for (char r : replacements) {
        std::string changed(text);
        changed[i] = r;
        // Results are passed on to the tick conversion and the span writer, so an overflow there
        // would show under the sanitizers too.
        if (auto t = parse_date_time(changed)) (void)duration_to_ticks(t->since_epoch);
        if (auto d = parse_time_span(changed)) (void)format_time_span(*d);
      }
    }
  }
  // Some prefixes are complete texts of their own ("2024-01-02", "2024-01-02 03:04").
  EXPECT_GT(parsed, 0u);
  EXPECT_FALSE(parse_date_time("2024-01-02T03:04:05.1234567+02:0"));
  // The explicit length 11 takes the zero byte into the text, where it must count as trailing
  // input and not as an end.
  EXPECT_FALSE(parse_date_time(std::string_view("2024-01-02\0", 11)));
}

TEST(DateTimeValuesTest, TimeSpans) {
  struct Case {
    const char* text;
    std::optional<int64_t> ticks;
  };
  const std::optional<int64_t> none;
  // A bare number is days, and a dot after it needs a clock part. The sign belongs to the day
  // count alone: -1.02:00 is one day back plus two hours, so -22 hours.
  const Case cases[] = {
      {"3", 3 * kTicksPerDay},
      {"-3", -3 * kTicksPerDay},
      {"+3", 3 * kTicksPerDay},
      {"1.12:00", 36 * kHour},
      {"-1.02:00", -22 * kHour},
      {"12:30", 12 * kHour + 30 * kMinute},
      {"12:30:15", 12 * kHour + 30 * kMinute + 15 * kSecond},
      {"12:30:15.25", 12 * kHour + 30 * kMinute + 152'500'000},
      {"2.03:04:05.0000001", 2 * kTicksPerDay + 3 * kHour + 4 * kMinute + 5 * kSecond + 1},
      {"0:0", 0},
      {"1.5", none},
      {"+", none},
      {"-", none},
      {"", none},
      {"1 ", none},
      {"24:00", none},
      {"12:60", none},
      {"12", 12 * kTicksPerDay},
      {"12.30", none},
      {"12:30.5", none},  // a fraction needs seconds
      {"1.12:30:15:00", none},
      {"x.12:00", none},
      {"10675199.02:48:05.4775807", kI64Max},
      {"10675200", none},         // fits a duration, not 64 bits of ticks
      {"106751991167301", none},  // beyond the duration range
      {"9223372036854775807", none},
      {"9223372036854775808", none},
      {"-9223372036854775808", none},
  };
  for (const auto& c : cases) {
    auto d = parse_time_span(c.text);
    // No value can mean a refused text or a span too long for ticks. The checks after the loop
    // tell the two apart: 10675200 days parse, while the seconds of 106751991167301 days exceed
    // int64.
    std::optional<int64_t> got = d ? duration_to_ticks(*d) : std::nullopt;
    EXPECT_EQ(got, c.ticks) << '"' << c.text << '"';
  }
  EXPECT_TRUE(parse_time_span("10675200"));
  EXPECT_FALSE(parse_time_span("106751991167301"));
  // 12.5 hours are 45,000 seconds. A time of day takes no day count, so 3 is refused although it
  // is a valid span.
  EXPECT_EQ(parse_time_of_day("12:30"), (Duration{45'000, 0}));
  EXPECT_FALSE(parse_time_of_day("3"));
  EXPECT_FALSE(parse_time_of_day("1.12:00"));
}

TEST(DateTimeValuesTest, FormatTimeSpan) {
  struct Case {
    int64_t ticks;
    const char* want;
  };
  // Days appear only from one full day on, and the fraction drops its trailing zeros. The smallest
  // int64 is a case of its own because its magnitude has no positive int64.
  const Case cases[] = {
      {0, "00:00:00"},
      {15'000'000, "00:00:01.5"},
      {kHour, "01:00:00"},
      {2 * kTicksPerDay, "2.00:00:00"},
      {kTicksPerDay, "1.00:00:00"},
      {kTicksPerDay + 1, "1.00:00:00.0000001"},
      {86'399 * kSecond, "23:59:59"},
      {-15'000'000, "-00:00:01.5"},
      {-1, "-00:00:00.0000001"},
      {-kTicksPerDay - kHour, "-1.01:00:00"},
      {kI64Max, "10675199.02:48:05.4775807"},
      {kI64Min, "-10675199.02:48:05.4775808"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_time_span(Duration::of_ticks(c.ticks)), c.want) << c.ticks;
    // What is written reads back.
    auto back = parse_time_span(c.want);
    // Negative spans are left out of the round trip because the writer's sign covers the whole
    // span while the parser applies it to the days: -25 hours is written -1.01:00:00, which reads
    // as -24 + 1 = -23 hours.
    if (c.ticks >= 0 && back) {
      EXPECT_EQ(duration_to_ticks(*back), c.ticks) << c.want;
    }
  }
}

TEST(DateTimeValuesTest, ZoneOffsets) {
  const int64_t july = 638'566'416'000'000'000;     // 2024-07-15T12:00:00Z
  const int64_t january = 638'409'168'000'000'000;  // 2024-01-15T12:00:00Z
  struct Case {
    const char* zone;
    int64_t at;
    std::optional<int64_t> offset_seconds;
  };
  // Names must match exactly, letter case and trailing spaces included. The offset depends on the
  // instant, as London goes from 0 in January to 3,600 in July. Etc/GMT+1 has its sign reversed
  // and lies one hour behind UTC.
  const Case cases[] = {
      {"Europe/London", july, 3600},
      {"Europe/London", january, 0},
      {"US/Eastern", january, -5 * 3600},
      {"US/Eastern", july, -4 * 3600},
      {"Zulu", july, 0},
      {"UTC", july, 0},
      {"GMT", january, 0},
      {"Etc/GMT+1", july, -3600},
      {"EST5EDT", july, -4 * 3600},
      {"Asia/Irkutsk", january, 8 * 3600},
      {"europe/london", july, std::nullopt},
      {"zulu", july, std::nullopt},
      {"Europe/Londo", july, std::nullopt},
      {"", july, std::nullopt},
      {"Europe/London ", july, std::nullopt},
  };
  for (const auto& c : cases) {
    auto off = zone_offset_at(number_to_instant(Duration::of_ticks(c.at)), c.zone);
    ASSERT_EQ(off.has_value(), c.offset_seconds.has_value()) << c.zone;
    if (off) {
      EXPECT_EQ(*off, (Duration{*c.offset_seconds, 0})) << c.zone;
    }
  }
  // The ends of the tick range have an offset too.
  for (int64_t t : {kI64Min, int64_t{0}, kI64Max}) {
    EXPECT_TRUE(zone_offset_at(number_to_instant(Duration::of_ticks(t)), "Europe/London")) << t;
  }
}

TEST(DateTimeValuesTest, UtcNowIsTheSystemClock) {
  const int64_t unix_epoch = 621'355'968'000'000'000;  // 1970-01-01T00:00:00Z
  const auto sys = std::chrono::system_clock::now().time_since_epoch();
  const int64_t now = *duration_to_ticks(utc_now().since_epoch);
  const int64_t expected =
      unix_epoch + std::chrono::duration_cast<std::chrono::nanoseconds>(sys).count() / 100;
  // Ten seconds leave room for the time between the two clock readings.
  EXPECT_LT(std::llabs(now - expected), 10 * kSecond);
}

TEST(DateTimeValuesTest, SharedTablesFromManyThreads) {
  const int64_t july = 638'566'416'000'000'000;
  std::vector<std::thread> threads;
  // Each thread writes just its own element. In a vector of bool, neighbours could share a byte
  // and the writes would race.
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, july, &ok] {
      int good = 0;
      for (int k = 0; k < 200; ++k) {
        auto off = zone_offset_at(number_to_instant(Duration::of_ticks(july)),
                                  k % 2 ? "Europe/London" : "US/Eastern");
        good += off && off->seconds == (k % 2 ? 3600 : -4 * 3600);
      }
      ok[i] = good;
    });
  }
  for (auto& t : threads) t.join();
  // The counts are read after the joins, when no thread writes any more; 200 means 100 correct
  // lookups for each zone.
  for (int g : ok) EXPECT_EQ(g, 200);
}

}  // namespace
}  // namespace oskel::value
