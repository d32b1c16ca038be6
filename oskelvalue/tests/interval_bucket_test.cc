#include "oskel/value/functions/interval_bucket.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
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

std::string show(const Value& x) { return x.is_absent() ? "undefined" : write_json_string(x); }

TEST(IntervalBucketTest, Interval) {
  struct Case {
    const char* origin;
    const char* width;
    const char* value;
    const char* want;
  };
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
      ASSERT_EQ(std::bit_cast<uint64_t>(power_by_multiplication(c.x, n)),
                std::bit_cast<uint64_t>(power_by_plain_multiplication(c.x, n)))
          << c.x << "^" << n;
    }
  }
  EXPECT_EQ(power_by_multiplication(2.0, 0), 1.0);
  EXPECT_EQ(power_by_multiplication(2.0, 10), 1024.0);
  EXPECT_EQ(power_by_multiplication(2.0, -2), 0.25);
}

}  // namespace
}  // namespace oskel::value
