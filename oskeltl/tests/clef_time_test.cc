// Event timestamps: date-time texts read into ticks by the relaxed grammar, its refusals, and
// ticks written back as UTC date-time texts.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "oskel/tl/clef/clef_time.h"

namespace oskel::tl {
namespace {

Result<std::uint64_t> ticks_of(const std::string& text) {
  auto instant = parse_clef_date_time(text);
  if (!instant) return fail(std::move(instant).error());
  return instant_to_ticks(*instant);
}

TEST(ClefTime, AcceptedFormsGiveTheirTicks) {
  struct Case {
    std::string text;
    std::uint64_t ticks;
  };
  const Case cases[] = {
      {"2024-01-02T03:04:05.1234567Z", 638397614451234567ull},
      {"2024-01-02T03:04:05Z", 638397614450000000ull},
      {"2024-01-02T03:04:05.1234567 Z", 638397614451234567ull},
      {"2024-01-02T03:04:05.1234567Z\t", 638397614451234567ull},
      {"2024-01-02T03:04:05+10:00", 638397254450000000ull},
      {"2024-01-01T17:04:05Z", 638397254450000000ull},
      {"2024-01-02 03:04:05.1234567Z", 638397614451234567ull},
      {"2024-01-02t03:04:05.1234567z", 638397614451234567ull},
      {"2024-01-02T03:04:05.1234567utc", 638397614451234567ull},
      {"2024-01-02T03:04:05.1234567 UtC  ", 638397614451234567ull},
      {"2024-01-02T13:04:05.1234567 +1000", 638397614451234567ull},
      {"2024-01-02T13:04:05.1234567+10 00", 638397614451234567ull},
      {"2024-01-01T18:04:05.1234567-09:00", 638397614451234567ull},
      // Digits below 100 ns are dropped, never rounded.
      {"2024-01-02T03:04:05.123456789Z", 638397614451234567ull},
      {"2024-01-02T03:04:05.12345678Z", 638397614451234567ull},
      {"2024-01-02T03:04:05.1234567999999Z", 638397614451234567ull},
      {"0001-01-01T00:00:00Z", 0},
      {"0001-01-01T00:00:01Z", 10'000'000},
      {"0001-01-01T00:00:00.0000001Z", 1},
      {"0001-01-01T23:59:59+23:59", 590'000'000},
      {"2016-12-31T23:59:60Z", 636188256000000000ull},  // a leap second is the next one
      {"9999-12-31T23:59:59.9999999Z", 3155378975999999999ull},
      // Random instants at random offsets, their ticks computed apart from this code.
      {"5306-03-13T20:03:04.861168+12:35", 1674157516848611680ull},
      {"1543-06-19T01:58:32.225127-21:26", 486754250722251270ull},
      {"1409-07-14T02:15:05.577814+04:59", 444489021655778140ull},
      {"0969-10-04T07:40:40.611316-19:46", 305710972006113160ull},
      {"9456-10-13T01:14:02.583705-14:54", 2983956772825837050ull},
      {"4745-07-05T17:07:36.323466+14:15", 1497221383563234660ull},
      {"2962-02-19T18:40:12.390487-17:20", 934444944123904870ull},
      {"8975-12-03T18:03:39.215963+09:54", 2832211301792159630ull},
      {"8712-07-25T10:29:37.968298+06:57", 2749102975579682980ull},
      {"5925-05-08T05:44:49.255953-18:24", 1869543941292559530ull},
  };
  for (const Case& c : cases) {
    auto ticks = ticks_of(c.text);
    ASSERT_TRUE(ticks) << c.text << ": " << ticks.error().full_message();
    EXPECT_EQ(*ticks, c.ticks) << c.text;
  }
}

TEST(ClefTime, RefusedTextsSayWhy) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"2024-01-02T03:04:05", "premature end of input"},  // no offset
      {"2024-01-02T03:04:05.", "premature end of input"},
      {"2024-01-02", "premature end of input"},
      {"", "premature end of input"},
      {"2024-01-02T03:04:05+10", "premature end of input"},
      {"2024-01-02X03:04:05Z", "input contains invalid characters"},
      {"2024-1-02T03:04:05Z", "input contains invalid characters"},
      {"24-01-02T03:04:05Z", "input contains invalid characters"},
      {"2024-01-02T03:04Z", "input contains invalid characters"},
      {"2024-01-02T03:04:05.Z", "input contains invalid characters"},
      {"2024-01-02T03:04:05 GMT", "input contains invalid characters"},
      {"2024-01-02T03:04:05+10:0", "premature end of input"},
      {"2024-01-02T03:04:05+10:0x", "input contains invalid characters"},
      {"2024-01-02T03:04:05Z x", "trailing input"},
      {"2024-01-02T03:04:05ZZ", "trailing input"},
      {"2024-01-02T03:04:05.12a4Z", "input contains invalid characters"},
      {"2024-01-02T03:04:0aZ", "input contains invalid characters"},
      {"2024-13-02T03:04:05Z", "input is out of range"},
      {"2024-00-02T03:04:05Z", "input is out of range"},
      {"2024-01-00T03:04:05Z", "input is out of range"},
      {"2023-02-29T03:04:05Z", "input is out of range"},
      {"2024-01-02T24:00:00Z", "input is out of range"},
      {"2024-01-02T03:60:05Z", "input is out of range"},
      {"2024-01-02T03:04:61Z", "input is out of range"},
      {"2024-01-02T03:04:05+24:00", "input is out of range"},
      {"2024-01-02T03:04:05-10:60", "input is out of range"},
  };
  for (const Case& c : cases) {
    auto instant = parse_clef_date_time(c.text);
    ASSERT_FALSE(instant) << c.text;
    EXPECT_EQ(instant.error().full_message(), c.message) << c.text;
  }
}

TEST(ClefTime, InstantsBeforeYearOneHaveNoTicks) {
  auto instant = parse_clef_date_time("0000-12-31T23:59:59Z");
  ASSERT_TRUE(instant);
  auto ticks = instant_to_ticks(*instant);
  ASSERT_FALSE(ticks);
  EXPECT_EQ(ticks.error().message(), "input is out of range");
  // Year one, but an offset east of UTC puts it in year zero.
  auto east = parse_clef_date_time("0001-01-01T00:00:00+00:01");
  ASSERT_TRUE(east);
  EXPECT_FALSE(instant_to_ticks(*east));
}

TEST(ClefTime, TicksAreWrittenAsUtcTexts) {
  struct Case {
    std::uint64_t ticks;
    std::string text;
  };
  const Case cases[] = {
      {0, "0001-01-01T00:00:00+00:00"},
      {1, "0001-01-01T00:00:00.000000100+00:00"},
      {10, "0001-01-01T00:00:00.000001+00:00"},
      {10'000, "0001-01-01T00:00:00.001+00:00"},
      {10'000'000, "0001-01-01T00:00:01+00:00"},
      {638397614451234567ull, "2024-01-02T03:04:05.123456700+00:00"},
      {638397614450000000ull + 1'230'000, "2024-01-02T03:04:05.123+00:00"},
      {638397614450000000ull + 1'234'560, "2024-01-02T03:04:05.123456+00:00"},
      {3155378975999999999ull, "9999-12-31T23:59:59.999999900+00:00"},
      {3155378976000000000ull, "+10000-01-01T00:00:00+00:00"},
      {UINT64_MAX, "+58456-05-28T05:36:10.955161500+00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_utc_date_time(ticks_to_utc(c.ticks)), c.text) << c.ticks;
    char text[kUtcDateTimeMaxLength];
    EXPECT_EQ(std::string(text, write_utc_date_time(c.ticks, text)), c.text) << c.ticks;
    // Every text written reads back as the same ticks, the expanded years included.
    auto back = ticks_of(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().full_message();
    EXPECT_EQ(*back, c.ticks) << c.text;
  }
}

// The export's writer keeps the text of the last day it wrote: ticks going forwards, backwards
// and across days, months, years and the year 10000 give the texts of the general writer.
TEST(ClefTime, TheExportWriterMatchesTheGeneralOne) {
  std::uint64_t ticks = 3155378975000000000ull;
  std::uint64_t step = 1;
  for (int i = 0; i < 4000; ++i) {
    char text[kUtcDateTimeMaxLength];
    ASSERT_EQ(std::string(text, write_utc_date_time(ticks, text)),
              format_utc_date_time(ticks_to_utc(ticks)))
        << ticks;
    step = step * 7 % 1'000'003 + 1;
    ticks = i % 3 == 2 ? ticks - step * 3'000'000 : ticks + step * 7'919'001;
  }
  for (std::uint64_t t :
       {std::uint64_t{0}, std::uint64_t{863'999'999'999}, std::uint64_t{864'000'000'000},
        UINT64_MAX, std::uint64_t{630'873'792'000'000'000}, std::uint64_t{1}}) {
    char text[kUtcDateTimeMaxLength];
    EXPECT_EQ(std::string(text, write_utc_date_time(t, text)),
              format_utc_date_time(ticks_to_utc(t)))
        << t;
  }
}

// Ticks that share their second with the call before, cross into the next second, the next day
// or the next year, or go back to a second written before, each written as the general writer
// writes it.
TEST(ClefTime, TheExportWriterKeepsNoTextOfAnotherSecond) {
  constexpr std::uint64_t kSecond = 10'000'000;
  constexpr std::uint64_t kDay = kSecond * 86'400;
  // 2026-12-31T23:59:58.
  const std::uint64_t base = 639'028'224'000'000'000ULL + 364 * kDay + 86'398 * kSecond;
  const std::uint64_t sequence[] = {
      base,
      base + 1,
      base + kSecond - 1,
      base + kSecond,
      base + 10'000,
      base + 2 * kSecond - 1,
      base + 2 * kSecond,
      base + 2 * kSecond + 5'000'000,
      base + kSecond + 7,
      base + kDay,
      base + kDay + 1,
      base,
      base + 60 * kSecond,
      base + 3600 * kSecond + 1'230'000,
      0,
      1,
      kSecond,
      UINT64_MAX,
      UINT64_MAX - 1,
  };
  for (const std::uint64_t t : sequence) {
    char text[kUtcDateTimeMaxLength];
    EXPECT_EQ(std::string(text, write_utc_date_time(t, text)),
              format_utc_date_time(ticks_to_utc(t)))
        << t;
  }
}

TEST(ClefTime, SignedExpandedYearsAreRead) {
  struct Case {
    std::string text;
    std::uint64_t ticks;
  };
  const Case cases[] = {
      // What an export writes for 9999-12-31T23:59:59-23:59.
      {"+10000-01-01T23:58:59+00:00", 3155379839390000000ull},
      {"9999-12-31T23:59:59-23:59", 3155379839390000000ull},
      // A sign before four digits is the same year.
      {"+2024-01-02T03:04:05.1234567Z", 638397614451234567ull},
      {"+0002024-01-02T03:04:05.1234567Z", 638397614451234567ull},
      // Leap days of expanded years follow the same calendar.
      {"+10400-02-29T00:00:00Z", 3281657760000000000ull},
      {"+58456-05-28T05:36:10.9551615Z", UINT64_MAX},
  };
  for (const Case& c : cases) {
    auto ticks = ticks_of(c.text);
    ASSERT_TRUE(ticks) << c.text << ": " << ticks.error().full_message();
    EXPECT_EQ(*ticks, c.ticks) << c.text;
  }
  const std::pair<std::string, std::string> refused[] = {
      {"+999-01-01T00:00:00Z", "input contains invalid characters"},
      {"+-2024-01-01T00:00:00Z", "input contains invalid characters"},
      {"+1234567890-01-01T00:00:00Z", "input contains invalid characters"},
      {"+", "premature end of input"},
      {"+10100-02-29T00:00:00Z", "input is out of range"},
  };
  for (const auto& [text, message] : refused) {
    auto instant = parse_clef_date_time(text);
    ASSERT_FALSE(instant) << text;
    EXPECT_EQ(instant.error().full_message(), message) << text;
  }
  // Read, but outside the ticks: before year one, or past the last 64-bit count (which would
  // otherwise wrap onto an early instant).
  for (const char* text :
       {"-0001-01-01T00:00:00Z", "+58456-05-28T05:36:10.9551616Z", "+99999-01-01T00:00:00Z"}) {
    auto instant = parse_clef_date_time(text);
    ASSERT_TRUE(instant) << text << ": " << instant.error().full_message();
    auto ticks = instant_to_ticks(*instant);
    ASSERT_FALSE(ticks) << text;
    EXPECT_EQ(ticks.error().message(), "input is out of range") << text;
  }
}

}  // namespace
}  // namespace oskel::tl
