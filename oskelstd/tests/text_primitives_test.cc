// The shared text primitives every library reads and writes numbers with: decimal u128 text with
// and without a leading "+", hexadecimal digits, saturating arithmetic and secret wiping. Each
// table holds the cases the private copies these replaced were written for.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "oskel/std/decimal_text.h"
#include "oskel/std/hex.h"
#include "oskel/std/saturate.h"
#include "oskel/std/secret_wipe.h"
#include "oskel/std/u128.h"

namespace oskel {
namespace {

// 2^64, the smallest value that needs the upper half of a u128.
constexpr u128 k2p64 = make_u128(1, 0);

// One text and what both parser forms make of it. An empty optional means the form must fail.
struct DecimalCase {
  const char* text;
  std::optional<u128> refused_plus;                      // parse_u128(text)
  std::optional<u128> accepted_plus;                     // parse_u128(text, LeadingPlus::kAccepted)
  U128ParseError error = U128ParseError::kInvalidDigit;  // when a form gives none
};

TEST(DecimalText, OneParserWithAndWithoutALeadingPlus) {
  const std::optional<u128> none;
  // "12345678901234567" is two groups of eight digits and one more. Length alone must not count as
  // overflow: the 46-character text is mostly leading zeros and equals 1. The texts ending in 456
  // are one above the largest u128. A long run of nines overflows, but with a stray x after it the
  // bad character takes precedence, so the parser cannot stop at the first overflow.
  const DecimalCase cases[] = {
      {"0", 0, 0},
      {"7", 7, 7},
      {"0123456789", 123456789, 123456789},
      {"9876543210", 9876543210ULL, 9876543210ULL},
      // Every length around the 8-digit groups the parser takes at once.
      {"1234567", 1234567, 1234567},
      {"12345678", 12345678, 12345678},
      {"123456789", 123456789, 123456789},
      {"1234567890123456", 1234567890123456ULL, 1234567890123456ULL},
      {"12345678901234567", 12345678901234567ULL, 12345678901234567ULL},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", k2p64, k2p64},
      {"0000000000000000000000000000000000000000000001", 1, 1},
      {"340282366920938463463374607431768211455", kU128Max, kU128Max},
      {"+0", none, 0},
      {"+42", none, 42},
      {"+340282366920938463463374607431768211455", none, kU128Max},
      {"", none, none, U128ParseError::kEmpty},
      {"340282366920938463463374607431768211456", none, none, U128ParseError::kOverflow},
      {"+340282366920938463463374607431768211456", none, none, U128ParseError::kOverflow},
      {"1000000000000000000000000000000000000000", none, none, U128ParseError::kOverflow},
      {"-", none, none},
      {"-0", none, none},
      {"-42", none, none},
      {"++1", none, none},
      {"+-1", none, none},
      {"1+", none, none},
      {" 1", none, none},
      {"1 ", none, none},
      {"1.5", none, none},
      {"0x10", none, none},
      // The characters just outside '0'..'9', in each position of an 8-digit group.
      {"/1234567", none, none},
      {"1234567/", none, none},
      {"123:4567", none, none},
      {"12345678:", none, none},
      {"123456789012345\x80", none, none},
      // A stray character is reported whatever the size of the digits around it.
      {"9999999999999999999999999999999999999999x", none, none},
      {"+9999999999999999999999999999999999999999x", none, none},
      {"+99999999999999999999999999999999999999999", none, none, U128ParseError::kOverflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto refused = parse_u128(c.text);
    const auto accepted = parse_u128(c.text, LeadingPlus::kAccepted);
    // ASSERT, because the code below reads the value or the error depending on this outcome.
    ASSERT_EQ(refused.has_value(), c.refused_plus.has_value());
    ASSERT_EQ(accepted.has_value(), c.accepted_plus.has_value());
    if (refused) {
      EXPECT_TRUE(*refused == *c.refused_plus);
    }
    if (accepted) {
      EXPECT_TRUE(*accepted == *c.accepted_plus);
    } else {
      EXPECT_EQ(accepted.error(), c.error);
    }
    // For a text starting with "+", the error column describes only the form that accepts the
    // sign, so the refusing form's error is not compared.
    if (!refused && c.text[0] != '+') {
      EXPECT_EQ(refused.error(), c.error);
    }
  }
  // A lone sign is a bad character where signs are refused, but where they are accepted it is
  // stripped first and nothing remains.
  EXPECT_EQ(parse_u128("+").error(), U128ParseError::kInvalidDigit);
  EXPECT_EQ(parse_u128("+", LeadingPlus::kAccepted).error(), U128ParseError::kEmpty);
}

TEST(DecimalText, EveryPowerOfTenAndTheNumberBeforeItRoundTrips) {
  u128 power = 1;
  for (int digits = 1; digits <= 39; ++digits) {
    // In the first round power is 1 and this is 0; in the third they are 99 and 100, so each round
    // also crosses a change in length.
    const u128 below = power - 1;  // all nines, one digit shorter (0 first)
    for (const u128 v : {below, power}) {
      const std::string text = format_u128(v);
      SCOPED_TRACE(text);
      std::string appended;
      append_u128(appended, v);
      EXPECT_EQ(appended, text);
      const auto back = parse_u128(text);
      ASSERT_TRUE(back.has_value());
      EXPECT_TRUE(*back == v);
    }
    EXPECT_EQ(format_u128(power).size(), static_cast<std::size_t>(digits));
    // 10^38 has 39 digits and still fits in a u128; multiplying once more would overflow.
    if (digits < 39) power *= 10;
  }
  EXPECT_EQ(format_u128(kU128Max).size(), kU128MaxDigits);
}

TEST(DecimalText, DigitsAppendToAnAccumulatorUntilItOverflows) {
  u128 acc = 12;
  // The new digits go to the right of the old ones: 12 * 1000 + 345 is 12345.
  ASSERT_TRUE(append_decimal_digits(acc, "345"));
  EXPECT_TRUE(acc == 12345);
  ASSERT_TRUE(append_decimal_digits(acc, ""));
  EXPECT_TRUE(acc == 12345);
  // The largest u128 ends in 5, so dropping that digit and appending "5" restores it exactly,
  // while "6" goes one too far.
  u128 big = kU128Max / 10;
  EXPECT_TRUE(append_decimal_digits(big, "5"));
  EXPECT_TRUE(big == kU128Max);
  // Set again because the successful append above changed big.
  big = kU128Max / 10;
  EXPECT_FALSE(append_decimal_digits(big, "6"));
  // An empty text passes, so a caller that needs at least one digit has to check for that
  // separately.
  EXPECT_TRUE(all_decimal_digits(""));
  EXPECT_TRUE(all_decimal_digits("0123456789"));
  EXPECT_FALSE(all_decimal_digits("01234567a9"));
}

TEST(HexDigits, EveryByteAndTheCodePointsBeyond) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // -1 stands for any byte that is not a digit; the three ranges below are written out
    // independently of the function under test.
    int expected = -1;
    if (b >= '0' && b <= '9') expected = b - '0';
    if (b >= 'a' && b <= 'f') expected = b - 'a' + 10;
    if (b >= 'A' && b <= 'F') expected = b - 'A' + 10;
    SCOPED_TRACE(b);
    EXPECT_EQ(hex_digit_value(c), expected);  // a plain char, negative above 0x7f
    EXPECT_EQ(hex_digit_value(static_cast<unsigned char>(b)), expected);
    EXPECT_EQ(hex_digit_value(static_cast<char32_t>(b)), expected);
  }
  // Digits of other scripts and characters whose low byte is a digit are not hexadecimal.
  for (const char32_t c : {U'\uFF10', U'\uFF41', U'\u0661', U'\u0130', U'\U00010030'}) {
    // Narrowing the character first would let some of these through: U+0661 ends in 0x61, which is
    // 'a', U+0130 ends in 0x30, which is '0', and U+10030 still looks like '0' when cut to 16
    // bits.
    EXPECT_EQ(hex_digit_value(c), -1);
  }
  // The function must also work in constant expressions.
  static_assert(hex_digit_value('f') == 15 && hex_digit_value('G') == -1);
}

template <class T>
struct SaturatingCase {
  // add, sub and mul are the expected results for a and b; sub is a minus b, so the order of the
  // operands matters there.
  T a, b, add, sub, mul;
};

TEST(Saturating, AddSubtractMultiplyAndIncrementStopAtTheLimits) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // 2^32 times 2^32 is 2^64, one past the limit, and is clamped. (2^32 - 1) times (2^32 + 1) is
  // 2^64 - 1, which reaches the limit exactly without overflowing.
  const SaturatingCase<std::uint64_t> u64_cases[] = {
      {0, 0, 0, 0, 0},
      {3, 4, 7, 0, 12},
      {4, 3, 7, 1, 12},
      {kMax, 0, kMax, kMax, 0},
      {kMax, 1, kMax, kMax - 1, kMax},
      {kMax - 1, 1, kMax, kMax - 2, kMax - 1},
      {1ULL << 32, 1ULL << 32, 1ULL << 33, 0, kMax},
      {(1ULL << 32) - 1, (1ULL << 32) + 1, 1ULL << 33, 0, kMax},
      {kMax, kMax, kMax, 0, kMax},
  };
  for (const auto& c : u64_cases) {
    SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b));
    EXPECT_EQ(saturating_add(c.a, c.b), c.add);
    // Addition and multiplication are checked with the operands swapped as well; subtraction is
    // not, since its result would differ.
    EXPECT_EQ(saturating_add(c.b, c.a), c.add);
    EXPECT_EQ(saturating_sub(c.a, c.b), c.sub);
    EXPECT_EQ(saturating_mul(c.a, c.b), c.mul);
    EXPECT_EQ(saturating_mul(c.b, c.a), c.mul);
  }
  // The same edges at twice the width: (2^64 - 1) times (2^64 + 1) is exactly the largest u128.
  const SaturatingCase<u128> u128_cases[] = {
      {kU128Max, 1, kU128Max, kU128Max - 1, kU128Max},
      {kU128Max - 5, 5, kU128Max, kU128Max - 10, kU128Max},
      {k2p64, k2p64, k2p64 * 2, 0, kU128Max},
      {k2p64 - 1, k2p64 + 1, k2p64 * 2, 0, kU128Max},
      {k2p64, 3, k2p64 + 3, k2p64 - 3, k2p64 * 3},
  };
  for (const auto& c : u128_cases) {
    SCOPED_TRACE(format_u128(c.a) + " " + format_u128(c.b));
    EXPECT_TRUE(saturating_add(c.a, c.b) == c.add);
    EXPECT_TRUE(saturating_sub(c.a, c.b) == c.sub);
    EXPECT_TRUE(saturating_mul(c.a, c.b) == c.mul);
  }
  EXPECT_TRUE(saturating_increment(u128{0}) == 1);
  EXPECT_TRUE(saturating_increment(kU128Max - 1) == kU128Max);
  EXPECT_TRUE(saturating_increment(kU128Max) == kU128Max);
  EXPECT_EQ(saturating_increment(kMax), kMax);
  EXPECT_EQ(saturating_increment(std::uint64_t{41}), 42u);
}

TEST(Saturating, DoublesIntoCounts) {
  // Converting a double outside the target's range is undefined in C++, so negative values, NaN
  // and anything from 2^64 up have to be sorted out before the cast. The largest uint64 itself is
  // not a double and rounds to 2^64, which is why the table holds 2^64 and its nearest lower
  // neighbour, 2^64 - 2048.
  const struct {
    double v;
    std::uint64_t count;
  } cases[] = {
      {-1.0, 0},
      {-std::numeric_limits<double>::infinity(), 0},
      {-0.0, 0},
      {0.0, 0},
      {0.9, 0},
      {1.9, 1},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {18446744073709549568.0, 18446744073709549568ULL},  // the largest double below 2^64
      {18446744073709551616.0, std::numeric_limits<std::uint64_t>::max()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(saturate_to_u64(c.v), c.count);
  }
}

TEST(SecretWipe, ZeroesStringsAndByteVectorsInPlace) {
  std::string password = "correct horse battery staple";
  // The address is kept to show that the zeros were written over the secret's own buffer and not
  // into a new one, which would leave the old bytes in memory.
  const auto* before = password.data();
  wipe_secret(password);
  // The length stays at 28; only the contents are cleared.
  EXPECT_EQ(password, std::string(28, '\0'));
  EXPECT_EQ(password.data(), before);
  std::vector<std::uint8_t> key = {1, 2, 3, 0xff};
  wipe_secret(key);
  EXPECT_EQ(key, std::vector<std::uint8_t>(4, 0));
  std::string empty;
  // An empty string has nothing to overwrite and must be accepted.
  wipe_secret(empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace oskel
