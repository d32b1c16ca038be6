/*
 * Checks decimal numbers made of a coefficient of up to 96 bits, a scale of 0 to 28 fractional
 * digits and a sign. D() builds exact operands from text, and S() renders results that may be
 * missing. Since to_string() keeps trailing zeros, comparing text checks the scale of a result as
 * well as its value: "3.0" and "3" are different outcomes.
 */
#include "oskel/value/value/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace oskel::value {
namespace {

// Parses "[-]digits[.digits]" exactly (test helper; no rounding).
Decimal D(std::string_view text) {
  // The sign has to go first, because the loop below takes any character but a dot for a digit.
  bool neg = false;
  if (!text.empty() && text[0] == '-') {
    neg = true;
    text.remove_prefix(1);
  }
  u128 c = 0;
  uint32_t scale = 0;
  bool frac = false;
  for (char ch : text) {
    if (ch == '.') {
      frac = true;
      continue;
    }
    // "123.45" gives c = 12345 and scale = 2. The 128-bit accumulator has room for the 29 digits
    // of kMax.
    c = c * 10 + static_cast<u128>(ch - '0');
    if (frac) ++scale;
  }
  // from_parts() drops the sign of a zero, so D("-0") is a plain zero. After a refused text the
  // test goes on with zero, the failure being already recorded.
  auto d = Decimal::from_parts(c, scale, neg);
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(Decimal());
}

std::string S(const std::optional<Decimal>& d) { return d ? d->to_string() : "none"; }

// At scale 0 there is no fractional digit left to give up, so any result above this is "none".
constexpr const char* kMax = "79228162514264337593543950335";  // 2^96 - 1

TEST(DecimalTest, TextForm) {
  struct Case {
    u128 coefficient;
    uint32_t scale;
    bool negative;
    const char* text;
  };
  // The scale alone sets the number of fractional digits, zeros included: 12345 at scale 7 is
  // padded to 0.0012345, and 0 at scale 2 stays 0.00.
  const Case cases[] = {
      {12345, 2, false, "123.45"},
      {12345, 5, false, "0.12345"},
      {12345, 7, false, "0.0012345"},
      {12345, 0, true, "-12345"},
      {150, 2, false, "1.50"},
      {5, 3, false, "0.005"},
      {0, 2, false, "0.00"},
      {0, 0, false, "0"},
      {Decimal::kMaxCoefficient, 28, true, "-7.9228162514264337593543950335"},
  };
  for (const auto& c : cases) {
    auto d = Decimal::from_parts(c.coefficient, c.scale, c.negative);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->to_string(), c.text);
  }
  // A negative zero keeps its sign when read from a stored form.
  EXPECT_EQ(Decimal::from_raw_parts(0, 0, true)->to_string(), "-0");
  // One past the largest coefficient and one past the largest scale are both refused.
  EXPECT_FALSE(Decimal::from_parts(Decimal::kCoefficientLimit, 0, false));
  EXPECT_FALSE(Decimal::from_parts(1, 29, false));
  EXPECT_FALSE(Decimal::from_parts(0, 0, true)->negative());
}

// The result takes the larger scale of the two operands, so -1.5 + 1.5 is 0.0. When the
// coefficient no longer fits, fractional digits are rounded away; with none left there is no
// result.
TEST(DecimalTest, AdditionAndSubtraction) {
  struct Case {
    const char *a, *b, *sum, *difference;
  };
  const Case cases[] = {
      {"1.5", "2.25", "3.75", "-0.75"},
      {"-1.5", "1.5", "0.0", "-3.0"},
      {"0.1", "0.2", "0.3", "-0.1"},
      {kMax, "0", kMax, kMax},
      {kMax, "1", "none", "79228162514264337593543950334"},
      {"-79228162514264337593543950335", "-1", "none", "-79228162514264337593543950334"},
      // The exact sum's coefficient reaches 2^96: one digit goes, rounded half to even.
      {"7.9228162514264337593543950335", "0.0000000000000000000000000001",
       "7.922816251426433759354395034", "7.9228162514264337593543950334"},
      {"7922816251426433759354395033.5", "0.5", "7922816251426433759354395034",
       "7922816251426433759354395033.0"},
      {"39614081257132168796771975168", "39614081257132168796771975168", "none", "0"},
  };
  // Two checks share a row, so the trace names the operands for both.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(S(D(c.a).checked_add(D(c.b))), c.sum);
    EXPECT_EQ(S(D(c.a).checked_sub(D(c.b))), c.difference);
  }
}

TEST(DecimalTest, MultiplicationRoundsToFit) {
  struct Case {
    const char *a, *b, *product;
  };
  const Case cases[] = {
      {"1.5", "2", "3.0"},
      {"-1.5", "1.5", "-2.25"},
      {"0.0000000000000001", "0.0000000000000001", "0.0000000000000000000000000000"},
      {"0.00000000000001", "0.000000000000015", "0.0000000000000000000000000002"},
      {"0.00000000000001", "0.000000000000025", "0.0000000000000000000000000002"},
      {kMax, "1", kMax},
      {kMax, "2", "none"},
      {kMax, "0.1", "7922816251426433759354395033.5"},
      {"3", "-0", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " * " + c.b);
    EXPECT_EQ(S(D(c.a).checked_mul(D(c.b))), c.product);
  }
}

// An exact quotient keeps no more digits than it needs, but not fewer than scale(a) - scale(b): 10
// / 4 is 2.5, yet 1.00 / 1 stays 1.00. An endless one is cut where scale or coefficient runs out,
// so 100000000000 / 3 gets 18 fractional digits after its 11 integer digits.
TEST(DecimalTest, DivisionFillsTwentyEightDigitsAndRounds) {
  struct Case {
    const char *a, *b, *quotient;
  };
  const Case cases[] = {
      {"1", "3", "0.3333333333333333333333333333"},
      {"2", "3", "0.6666666666666666666666666667"},
      {"1", "4", "0.25"},
      {"1.00", "1", "1.00"},
      {"10", "4", "2.5"},
      {"1", "0", "none"},
      {"0", "5", "0"},
      // A zero dividend follows the same scale rule as any other: scale(a) - scale(b), at least 0.
      {"0.0000000000", "-0.20", "0.00000000"},
      {"0.00", "4", "0.00"},
      {"-0.000", "7", "0.000"},
      {"0", "0.5", "0"},
      {"0.0", "0.25", "0"},
      {"-7", "2", "-3.5"},
      {"1", "0.0000000000000000000000000001", "10000000000000000000000000000"},
      {kMax, "0.1", "none"},
      {kMax, "3", "26409387504754779197847983445"},
      // Fewer fractional digits fit when the integer part is large.
      {"100000000000", "3", "33333333333.333333333333333333"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(S(D(c.a).checked_div(D(c.b))), c.quotient);
  }
  // The remainder takes the sign of the dividend: -7.5 is -3 times 2, with -1.5 left over.
  EXPECT_EQ(S(D("7.5").checked_rem(D("2"))), "1.5");
  EXPECT_EQ(S(D("-7.5").checked_rem(D("2"))), "-1.5");
  EXPECT_EQ(S(D("1").checked_rem(D("0"))), "none");
}

TEST(DecimalTest, ComparisonIsNumeric) {
  EXPECT_TRUE(D("1.5").compare(D("1.50")) == 0);
  EXPECT_TRUE(D("-0").compare(D("0.000")) == 0);
  EXPECT_TRUE(D("-2").compare(D("-1.99")) < 0);
  // Both have the same coefficient, at scales 0 and 28. Bringing the first to scale 28 would take
  // about 189 bits, more than a u128 holds.
  EXPECT_TRUE(D(kMax).compare(D("7.9228162514264337593543950335")) > 0);
  EXPECT_TRUE(D("0.0000000000000000000000000001").compare(D("0")) > 0);
  EXPECT_TRUE(D("-0.0000000000000000000000000001").compare(D("0")) < 0);
}

// Ties go to the even digit, so 2.5 gives 2 but 3.5 gives 4, and 1.005 gives 1.00. trunc() cuts
// toward zero.
TEST(DecimalTest, RoundingHalfToEvenAndRescale) {
  EXPECT_EQ(D("2.5").round_to(0).to_string(), "2");
  EXPECT_EQ(D("3.5").round_to(0).to_string(), "4");
  EXPECT_EQ(D("-2.51").round_to(0).to_string(), "-3");
  EXPECT_EQ(D("1.005").round_to(2).to_string(), "1.00");
  EXPECT_EQ(S(D("1.5").rescaled(3)), "1.500");
  // A larger scale needs another digit in the coefficient, and kMax has no room for it.
  EXPECT_EQ(S(D(kMax).rescaled(1)), "none");
  EXPECT_EQ(D("1.500").normalized().to_string(), "1.5");
  EXPECT_EQ(D("-0.00").normalized().to_string(), "0");
  EXPECT_EQ(D("-2.7").trunc().to_string(), "-2");
}

// What counts is the value, not the scale: 2.00 converts, while 2.50 is refused rather than
// rounded.
TEST(DecimalTest, IntegerConversions) {
  EXPECT_EQ(D("2.00").to_u128().value(), 2u);
  auto neg = D("-1").to_u128();
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message(), "failed to convert decimal into unsigned integer");
  EXPECT_FALSE(D("2.50").to_u128());
  EXPECT_EQ(D("-2.0").to_i128().value(), -2);
  auto frac = D("0.5").to_i128();
  ASSERT_FALSE(frac);
  EXPECT_EQ(frac.error().message(), "failed to convert decimal into signed integer");
  // The magnitude 2^63 does not fit in int64_t, so this value cannot be negated in its own type.
  EXPECT_EQ(Decimal::from_i64(INT64_MIN).to_string(), "-9223372036854775808");
  EXPECT_EQ(S(Decimal::from_u128(Decimal::kCoefficientLimit)), "none");
}

// 0.1 must come out as written, not as the longer binary fraction the double really holds. Too
// large a value gives no result, while one too small for 28 digits becomes 0.
TEST(DecimalTest, FromDouble) {
  EXPECT_EQ(S(Decimal::from_double(0.5)), "0.5");
  EXPECT_EQ(S(Decimal::from_double(-5)), "-5");
  EXPECT_EQ(S(Decimal::from_double(0.1)), "0.1");
  EXPECT_EQ(S(Decimal::from_double(1e20)), "100000000000000000000");
  EXPECT_EQ(S(Decimal::from_double(std::nan(""))), "none");
  EXPECT_EQ(S(Decimal::from_double(1e30)), "none");
  EXPECT_EQ(S(Decimal::from_double(1e-40)), "0");
  EXPECT_DOUBLE_EQ(D("-123.45").to_double(), -123.45);
  EXPECT_DOUBLE_EQ(D(kMax).to_double(), 79228162514264337593543950335.0);
}

}  // namespace
}  // namespace oskel::value
