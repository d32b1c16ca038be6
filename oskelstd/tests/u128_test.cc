/*
 * Checks the decimal text of 128-bit unsigned values in both directions. One table sends each
 * value through formatting, parsing and appending, so the three must agree on the same text. A
 * second table pins which error a refused text reports. The remaining tests cover zero padding and
 * the overload that writes into a caller's buffer and returns its end.
 */
#include "oskel/std/u128.h"

#include <gtest/gtest.h>

#include <string>

namespace oskel {
namespace {

TEST(U128, RoundTripsAtTheEdges) {
  struct Case {
    u128 value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {9, "9"},
      {10, "10"},
      {make_u128(0, UINT64_MAX), "18446744073709551615"},
      {make_u128(1, 0), "18446744073709551616"},  // 2^64
      {make_u128(1, 1), "18446744073709551617"},
      {make_u128(0, 10'000'000'000'000'000'000ULL), "10000000000000000000"},
      {make_u128(0x4B3B4CA85A86C47AULL, 0x098A224000000000ULL),
       "100000000000000000000000000000000000000"},            // 10^38
      {kU128Max, "340282366920938463463374607431768211455"},  // 2^128 - 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_u128(c.value), c.text);
    auto parsed = parse_u128(c.text);
    // A failed parse ends the whole test here, since the next line dereferences the result.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(*parsed == c.value);
    std::string appended = "x=";
    append_u128(appended, c.value);
    EXPECT_EQ(appended, std::string("x=") + c.text);
  }
}

TEST(U128, ParseRefusesBadText) {
  struct Case {
    const char* text;
    U128ParseError error;
  };
  // 2^128 and the row after it overflow at different steps of digit-by-digit arithmetic: the
  // prefix of 2^128 times ten ends in 450 and still fits, so only adding 6 overflows, while for
  // the text ending in 460 the multiplication already does.
  const Case cases[] = {
      {"", U128ParseError::kEmpty},
      {"340282366920938463463374607431768211456", U128ParseError::kOverflow},  // 2^128
      {"340282366920938463463374607431768211460", U128ParseError::kOverflow},
      {"999999999999999999999999999999999999999", U128ParseError::kOverflow},
      {"1000000000000000000000000000000000000000", U128ParseError::kOverflow},  // 10^39
      {"-1", U128ParseError::kInvalidDigit},
      {"+1", U128ParseError::kInvalidDigit},
      {" 1", U128ParseError::kInvalidDigit},
      {"1 ", U128ParseError::kInvalidDigit},
      {"12a", U128ParseError::kInvalidDigit},
      {"0x10", U128ParseError::kInvalidDigit},
      {"1.0", U128ParseError::kInvalidDigit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_u128(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(U128, LeadingZerosAreAccepted) {
  auto parsed = parse_u128("000000000000000000000000000000000000000000042");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(*parsed == 42);
  // These 40 digits must parse although 10^39, also 40 digits, must overflow: length alone doesn't
  // decide.
  parsed = parse_u128("0340282366920938463463374607431768211455");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(*parsed == kU128Max);
}

TEST(U128, FormatWritesIntoCallerBuffer) {
  char buf[kU128MaxDigits + 1] = {};
  char* end = format_u128(kU128Max, buf);
  EXPECT_EQ(end - buf, 39);
  EXPECT_EQ(std::string(buf, end), "340282366920938463463374607431768211455");
}

}  // namespace
}  // namespace oskel
