// The parts every date-time reader and writer shares: the seconds of a civil date and time with
// its range checks, the date and clock text, and the coarsest exact fraction of a second.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "oskel/value/value/date_time.h"

namespace oskel::value {
namespace {

CivilDateTime civil(std::int64_t year, std::uint32_t month, std::uint32_t day, std::uint32_t hour,
                    std::uint32_t minute, std::uint32_t second) {
  return {
      .year = year, .month = month, .day = day, .hour = hour, .minute = minute, .second = second};
}

TEST(DateTimeTextParts, CivilSecondsCheckEveryFieldAtItsLimits) {
  constexpr std::int64_t kUnixEpoch = 62'135'596'800;  // 1970-01-01 from 0001-01-01
  // Year 0 comes right before year 1, so its last day starts at -86,400. 1900 has no 29 February
  // because a century is a leap year only when 400 divides it, as with 2000. Bad fields give no
  // value and are not carried over: 31 April does not become 1 May. Second 60 is let through for
  // leap seconds, 61 is not.
  const struct {
    std::int64_t year;
    std::uint32_t month, day, hour, minute, second;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {1, 1, 1, 0, 0, 0, 0},
      {1970, 1, 1, 0, 0, 0, kUnixEpoch},
      {1970, 1, 1, 23, 59, 59, kUnixEpoch + 86'399},
      {1970, 1, 1, 23, 59, 60, kUnixEpoch + 86'400},  // a leap second is the next day's first
      {0, 12, 31, 0, 0, 0, -86'400},
      {2000, 2, 29, 0, 0, 0, 951'782'400 + kUnixEpoch},
      {2024, 2, 29, 0, 0, 0, 1'709'164'800 + kUnixEpoch},
      {1900, 2, 29, 0, 0, 0, std::nullopt},
      {2023, 2, 29, 0, 0, 0, std::nullopt},
      {2023, 4, 31, 0, 0, 0, std::nullopt},
      {2023, 12, 31, 0, 0, 0, 1'703'980'800 + kUnixEpoch},
      {2023, 0, 1, 0, 0, 0, std::nullopt},
      {2023, 13, 1, 0, 0, 0, std::nullopt},
      {2023, 1, 0, 0, 0, 0, std::nullopt},
      {2023, 1, 32, 0, 0, 0, std::nullopt},
      {2023, 1, 1, 24, 0, 0, std::nullopt},
      {2023, 1, 1, 0, 60, 0, std::nullopt},
      {2023, 1, 1, 0, 0, 61, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month) + "-" +
                 std::to_string(c.day) + " " + std::to_string(c.hour) + ":" +
                 std::to_string(c.minute) + ":" + std::to_string(c.second));
    EXPECT_EQ(civil_seconds(c.year, c.month, c.day, c.hour, c.minute, c.second), c.seconds);
  }
}

TEST(DateTimeTextParts, DateAndClockAndTheCoarsestExactFraction) {
  // The fraction has no digits, or 3, 6 or 9, whichever is the fewest that loses nothing:
  // 120,000,000 ns is written .120, 1,000 ns needs six digits and 1 ns needs nine.
  const struct {
    std::int64_t year;
    std::uint32_t nanos;
    const char* text;
  } cases[] = {
      {1, 0, "0001-02-03T04:05:06"},
      {999, 1'000'000, "0999-02-03T04:05:06.001"},
      {2024, 120'000'000, "2024-02-03T04:05:06.120"},
      {9999, 1'000, "9999-02-03T04:05:06.000001"},
      {9999, 999'999'000, "9999-02-03T04:05:06.999999"},
      {10000, 1, "10000-02-03T04:05:06.000000001"},
      {58456, 955'161'500, "58456-02-03T04:05:06.955161500"},
      {0, 999'999'999, "0000-02-03T04:05:06.999999999"},
      {-5, 0, "-005-02-03T04:05:06"},  // as "%04d" writes it
      {-12345, 0, "-12345-02-03T04:05:06"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char buf[64];
    // The inner call runs first and returns the end of the clock text, which is where the fraction
    // starts. The outer end gives the length, so no terminator is needed.
    char* end =
        write_exact_fraction(c.nanos, write_date_and_clock(civil(c.year, 2, 3, 4, 5, 6), buf));
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(end - buf)), c.text);
  }
  char buf[64];
  // The returned end pointer closes the range the string is built from. Second 60 is written as
  // given, without moving on to the next day.
  EXPECT_EQ(std::string(buf, write_date_and_clock(civil(2024, 12, 31, 23, 59, 60), buf)),
            "2024-12-31T23:59:60");
}

}  // namespace
}  // namespace oskel::value
