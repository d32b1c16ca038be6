/*
 * Tests two ways of assigning a number to a group: fn_interval goes down to the start of a
 * fixed-width step counted from an origin, and fn_bucket uses buckets that grow by a constant
 * factor set by the accuracy. Operands are parsed from JSON text and results are mostly compared
 * as JSON text, so the digits after the point count too. The integer form of the steps and the
 * stored powers are checked bit for bit against interval_by_decimal_steps and
 * power_by_plain_multiplication.
 */
#include "oskel/value/functions/interval_bucket.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>

#include "oskel/value/json/read_complete.h"
#include "oskel/value/json/write.h"
#include "oskel/value/value/date_time.h"

namespace oskel::value {
namespace {

Value v(std::string_view json) {
  auto r = json_grammar_parse_complete(json);
  EXPECT_TRUE(r) << json;
  return std::move(*r).into_owned_tree();
}

// An absent result gets a word of its own, which keeps it apart from a JSON null.
std::string show(const Value& x) { return x.is_absent() ? "undefined" : write_json_string(x); }

TEST(IntervalBucketTest, Interval) {
  struct Case {
    const char* origin;
    const char* width;
    const char* value;
    const char* want;
  };
  // The result is origin + floor((value - origin) / width) * width. With origin 0.25, width 0.5
  // and value -1 the quotient is -2.5, which goes down to -3 and gives -1.25. A width of zero or
  // less gives undefined, and so does an operand that isn't a number. In the last two rows the
  // difference and then the quotient outgrow a decimal.
  const Case cases[] = {
      {"0", "10", "25", "20"},
      {"5", "10", "25", "25"},
      {"0", "10", "-1", "-10"},
      {"0", "10", "20", "20"},
      {"0", "10", "-20", "-20"},
      {"0", "0.5", "1.3", "1.0"},
      {"0.25", "0.5", "-1", "-1.25"},
      {"0", "3", "1", "0"},
      {"0", "0", "5", "undefined"},
      {"0", "-10", "5", "undefined"},
      {"\"0\"", "10", "5", "undefined"},
      {"0", "\"10\"", "5", "undefined"},
      {"0", "10", "\"5\"", "undefined"},
      {"0", "10", "null", "undefined"},
      // Steps that leave the decimal range.
      {"-79228162514264337593543950335", "1", "79228162514264337593543950335", "undefined"},
      {"0", "0.0000000000000000000000000001", "79228162514264337593543950335", "undefined"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(fn_interval(v(c.origin), v(c.width), v(c.value))), c.want)
        << c.origin << " " << c.width << " " << c.value;
  }
}

TEST(IntervalBucketTest, IntervalOfADayIsUtcMidnight) {
  // The width is one day in ticks of 100 ns. The samples include a day boundary, one tick to
  // either side of it and the last tick of a day; -1 must fall to the start of the day before, not
  // to 0.
  for (int64_t t : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{638'397'614'450'000'000},
                    int64_t{-638'397'614'450'000'000}, int64_t{864'000'000'000 * 5 - 1}}) {
    Value start = fn_interval(v("0"), v("864000000000"), Value::decimal(Decimal::from_i64(t)));
    ASSERT_TRUE(start.is_decimal()) << t;
    auto ticks = value_ticks(start);
    ASSERT_TRUE(ticks) << t;
    const CivilDateTime day = civil_at_offset(number_to_instant(Duration::of_ticks(t)), 0);
    EXPECT_EQ(*ticks, day.days_since_epoch * kTicksPerDay) << t;
  }
}

TEST(IntervalBucketTest, Bucket) {
  struct Case {
    const char* value;
    const char* accuracy;
    const char* want;
  };
  // With gamma = (1 + accuracy) / (1 - accuracy), bucket k is represented by gamma^k / (1 +
  // accuracy). The value 1 is in bucket 0, so accuracy 0.01 gives 1 / 1.01 = 0.990099. Negative
  // values mirror positive ones, and zero, which no power of gamma reaches, stays 0. The accuracy
  // must lie strictly between 0 and 1.
  const Case cases[] = {
      {"100", "0.01", "100.50461817038196"},
      {"-100", "0.01", "-100.50461817038196"},
      {"1000", "0.1", "1020.6185676804619"},
      {"1", "0.01", "0.9900990099009901"},
      {"0", "0.01", "0"},
      {"0.0", "0.5", "0"},
      {"5", "0", "undefined"},
      {"5", "1", "undefined"},
      {"5", "-0.5", "undefined"},
      {"\"5\"", "0.01", "undefined"},
      {"5", "\"0.01\"", "undefined"},
      {"340282366920938463463374607431768211455", "0.01", "undefined"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(fn_bucket(v(c.value), v(c.accuracy))), c.want) << c.value << " " << c.accuracy;
  }
  // Accuracies below 1e-7 are raised to it.
  EXPECT_EQ(show(fn_bucket(v("123.456"), v("0.000000001"))),
            show(fn_bucket(v("123.456"), v("0.0000001"))));
  // A representative beyond the decimal range (3^60 x 2 here) is undefined.
  EXPECT_TRUE(fn_bucket(v("79228162514264337593543950335"), v("0.5")).is_absent());
  EXPECT_TRUE(fn_bucket(v("79228162514264337593543950335"), v("0.0001")).is_decimal());
  EXPECT_TRUE(fn_bucket(v("0.0000000000000000000000000001"), v("0.5")).is_decimal());
}

TEST(IntervalBucketTest, BucketBounds) {
  struct Case {
    double value, accuracy;
    int32_t k;
  };
  // Bucket k runs from just above gamma^(k-1) up to and including gamma^k. An exact power thus
  // belongs to the bucket it closes: 1 is gamma^0 and has k = 0, not 1.
  const Case cases[] = {{100, 0.01, 231}, {1000, 0.1, 35}, {1, 0.01, 0}, {0.5, 0.1, -3}};
  for (const auto& c : cases) {
    const double gamma = bucket_growth_factor(c.accuracy);
    const double low = power_by_multiplication(gamma, c.k - 1);
    const double high = power_by_multiplication(gamma, c.k);
    EXPECT_LT(low, c.value) << c.value;
    EXPECT_GE(high, c.value) << c.value;
  }
  EXPECT_EQ(bucket_growth_factor(0.01), 1.02020202020202);
  EXPECT_EQ(bucket_growth_factor(0.1), 1.2222222222222223);
}

TEST(IntervalBucketTest, StoredPowersAreThePlainProducts) {
  struct Case {
    double x;
    int32_t up_to;
  };
  const Case cases[] = {{bucket_growth_factor(0.01), 1500},
                        {bucket_growth_factor(0.1), 400},
                        {bucket_growth_factor(0.5), 60}};
  for (const auto& c : cases) {
    for (int32_t n = -c.up_to - 50; n <= c.up_to + 50; ++n) {
      // Bit patterns are compared because a power that is off in its last place could show in the
      // digits of a bucket's result. The loop covers negative exponents, 0, and 50 steps past
      // up_to on both sides.
      ASSERT_EQ(std::bit_cast<uint64_t>(power_by_multiplication(c.x, n)),
                std::bit_cast<uint64_t>(power_by_plain_multiplication(c.x, n)))
          << c.x << "^" << n;
    }
  }
  EXPECT_EQ(power_by_multiplication(2.0, 0), 1.0);
  EXPECT_EQ(power_by_multiplication(2.0, 10), 1024.0);
  EXPECT_EQ(power_by_multiplication(2.0, -2), 0.25);
}

TEST(IntervalBucketTest, WholeGridsOfOneScale) {
  struct Case {
    const char* origin;
    const char* width;
    const char* value;
    const char* want;
  };
  // Operands of one scale reduce to whole coefficients: 1.000, 0.007 and 1.013 become 1000, 7 and
  // 1013, so 13 / 7 gives 1 step and the start 1007, or 1.007. C++ integer division cuts toward
  // zero, so a negative remainder needs one step more: origin 7, width 10 and value -4 make -11 /
  // 10, which has to give -2 and the start -13.
  const Case cases[] = {
      {"0", "600000000", "638397614450000000", "638397614400000000"},
      {"0", "600000000", "599999999", "0"},
      {"0", "600000000", "600000000", "600000000"},
      // Negative ticks go down to the step below.
      {"0", "600000000", "-1", "-600000000"},
      {"0", "600000000", "-600000000", "-600000000"},
      {"0", "600000000", "-600000001", "-1200000000"},
      {"7", "10", "-3", "-3"},
      {"7", "10", "-4", "-13"},
      {"-7", "10", "-8", "-17"},
      // Widths that are not whole numbers, at the operands' one scale.
      {"0.0", "1.5", "-0.1", "-1.5"},
      {"0.5", "1.5", "3.5", "3.5"},
      {"0.5", "1.5", "3.4", "2.0"},
      {"0.00", "0.25", "-0.01", "-0.25"},
      {"1.000", "0.007", "1.013", "1.007"},
      // Either side of 2^62, where the integer form gives way to the decimal steps.
      {"0", "1", "4611686018427387903", "4611686018427387903"},
      {"0", "3", "4611686018427387904", "4611686018427387903"},
      {"-4611686018427387903", "4611686018427387903", "4611686018427387903", "4611686018427387903"},
      {"-4611686018427387903", "4611686018427387903", "-4611686018427387904",
       "-9223372036854775806"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(fn_interval(v(c.origin), v(c.width), v(c.value))), c.want)
        << c.origin << " " << c.width << " " << c.value;
  }
}

// Every operand drawn at one scale (the integer form's ground, and past its edge at 2^62), with
// other scales mixed in: the answer is always the general decimal steps', bit for bit.
TEST(IntervalBucketTest, IntegerFormAnswersAsTheDecimalSteps) {
  // The fixed seed makes the 50,000 rounds the same on each run, so a failure can be reproduced.
  std::mt19937_64 rng(47);
  constexpr uint64_t kEdge = uint64_t{1} << 62;
  const uint64_t widths[] = {1, 2, 3, 7, 10, 1000, 600'000'000, 864'000'000'000, kEdge - 1, kEdge};
  // Mixes small and mid-sized numbers, a band of 1000 to either side of 2^62, values up to 2^63
  // and large tick counts, so that many draws fall near the edge between the two forms.
  auto coefficient = [&]() -> uint64_t {
    switch (rng() % 5) {
      case 0: return rng() % 1000;
      case 1: return rng() % 1'000'000'000'000;
      case 2: return kEdge - 1000 + rng() % 2000;
      case 3: return rng() % (kEdge * 2);
      default: return 638'397'614'450'000'000 + rng() % 1'000'000'000'000;
    }
  };
  auto decimal = [&](uint64_t c, uint32_t scale) {
    return Decimal::from_u64_parts(c, scale, rng() % 2 == 0);
  };
  const uint32_t scales[] = {0, 1, 3, 7, 28};
  for (int i = 0; i < 50'000; ++i) {
    const uint32_t s = scales[rng() % 5];
    // One round in eight draws the width's scale anew. It can come out the same, so about one
    // round in ten really has mixed scales.
    const uint32_t other = rng() % 8 == 0 ? scales[rng() % 5] : s;
    const Decimal o =
        rng() % 3 == 0 ? Decimal::from_u64_parts(0, s, false) : decimal(coefficient(), s);
    // Adding 1 keeps the width above zero, since a zero width would give undefined and compare
    // nothing.
    const uint64_t wc = rng() % 2 == 0 ? widths[rng() % 10] : 1 + coefficient();
    const Decimal w = Decimal::from_u64_parts(wc, other, false);
    // A negative zero among the values, which the steps turn into a plain zero.
    const Decimal x =
        rng() % 50 == 0 ? *Decimal::from_raw_parts(0, s, true) : decimal(coefficient(), s);
    const Value got = fn_interval(Value::decimal(o), Value::decimal(w), Value::decimal(x));
    const Value want = interval_by_decimal_steps(o, w, x);
    ASSERT_EQ(got.is_decimal(), want.is_decimal())
        << o.to_string() << " " << w.to_string() << " " << x.to_string();
    if (!want.is_decimal()) continue;
    // Equality of value would be too weak a check: 1.0 and 1.00 are equal but are written
    // differently.
    ASSERT_TRUE(got.as_decimal().identical(want.as_decimal()))
        << o.to_string() << " " << w.to_string() << " " << x.to_string() << ": "
        << got.as_decimal().to_string() << " != " << want.as_decimal().to_string();
  }
}

}  // namespace
}  // namespace oskel::value
