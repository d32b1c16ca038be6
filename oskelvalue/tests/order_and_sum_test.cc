#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "oskel/value/value/directed_order.h"
#include "oskel/value/json/read.h"
#include "oskel/value/json/write.h"
#include "oskel/value/functions/numeric_sum.h"

namespace oskel::value {
namespace {

Value dec(u128 c, uint32_t scale = 0, bool neg = false) {
  return Value::decimal(*Decimal::from_parts(c, scale, neg));
}

DirectedKey key(Value v, uint8_t dir) { return DirectedKey{std::move(v), dir}; }

TEST(DirectedOrderTest, AbsentKeysAndDirections) {
  constexpr uint8_t asc = 0, desc = kDescending;
  EXPECT_TRUE(compare_directed(key(Value::absent(), asc), key(Value::null(), asc)) < 0);
  EXPECT_TRUE(compare_directed(key(Value::absent(), desc), key(Value::null(), desc)) > 0);
  EXPECT_TRUE(compare_directed(key(Value::absent(), desc), key(Value::str_view("z", false), desc)) >
              0);
  EXPECT_TRUE(compare_directed(key(Value::absent(), asc), key(Value::absent(), asc)) == 0);
  EXPECT_TRUE(compare_directed(key(Value::absent(), desc), key(Value::absent(), desc)) == 0);
  EXPECT_TRUE(compare_directed(key(dec(1), desc), key(dec(2), desc)) > 0);
  // Any direction byte other than 1 is ascending.
  EXPECT_TRUE(compare_directed(key(dec(1), 7), key(dec(2), 7)) < 0);

  std::vector<DirectedKey> a, b;
  a.push_back(key(dec(1), asc));
  b.push_back(key(dec(1), asc));
  b.push_back(key(dec(2), asc));
  EXPECT_TRUE(compare_directed_keys(b, a) > 0);
  std::vector<DirectedKey> c, d;
  c.push_back(key(dec(1), asc));
  c.push_back(key(dec(2), desc));
  d.push_back(key(dec(1), asc));
  d.push_back(key(dec(3), desc));
  EXPECT_TRUE(compare_directed_keys(c, d) > 0);
}

// Numbers that are neither decimals nor 128-bit integers stay number texts; they take their place
// among the other numbers by their value, in both orders. Equal values of different kinds stay
// distinct (decimal first, then text), so the orders agree with equality.
TEST(NumberTextOrderTest, NumberTextsOrderByTheirValue) {
  // Ascending by value; each entry strictly below the next.
  const std::vector<std::string> ascending = {
      "-1e400",   "-1.5e300", "-1e30",  "-79228162514264337593543950335",
      "-5",       "-1e-30",   "0",      "0e5",
      "2.5e-40",  "1",        "1.00000000000000000000000000000001",
      "1e2",      "100.5",    "79228162514264337593543950335",
      "79228162514264337593543950335.5", "79228162514264337593543950336",
      "7.9228162514264337593543950337e28", "1e38",
      "340282366920938463463374607431768211455", "3.5e38", "1.5e300"};
  std::vector<Value> values;
  for (const std::string& t : ascending) values.push_back(number_text_to_value(t));
  // The table mixes the three kinds of number.
  EXPECT_TRUE(values[3].is_decimal());
  EXPECT_TRUE(values[1].is_number_text());
  EXPECT_TRUE(values[15].is_uint128());
  for (std::size_t i = 0; i < values.size(); ++i) {
    for (std::size_t j = 0; j < values.size(); ++j) {
      const std::strong_ordering want = i <=> j;
      EXPECT_EQ(Value::compare(values[i], values[j]), want) << ascending[i] << " " << ascending[j];
      EXPECT_EQ(Value::order(values[i], values[j]), want) << ascending[i] << " " << ascending[j];
      EXPECT_EQ(Value::eq(values[i], values[j]), i == j) << ascending[i] << " " << ascending[j];
    }
  }
  // Every number sorts before every text and after every boolean.
  for (const Value& v : values) {
    EXPECT_TRUE(Value::compare(v, Value::str_view("", false)) < 0);
    EXPECT_TRUE(Value::compare(Value::boolean(true), v) < 0);
  }
}

TEST(DirectedOrderTest, HeapsPopFromGreatestToLeast) {
  TopValueHeap<int> empty;
  EXPECT_FALSE(empty.pop().has_value());

  TopValueHeap<int> one;
  one.push({key(dec(5), 0), 42});
  auto only = one.pop();
  ASSERT_TRUE(only);
  EXPECT_EQ(only->payload, 42);
  EXPECT_TRUE(one.empty());

  std::mt19937 rng(7);
  for (uint8_t dir : {uint8_t{0}, kDescending}) {
    std::vector<int> keys;
    for (int i = 0; i < 200; ++i) keys.push_back(static_cast<int>(rng() % 50) - 1);  // -1 = absent
    TopValueHeap<int> heap;
    for (int k : keys) {
      heap.push({key(k < 0 ? Value::absent() : dec(static_cast<u128>(k)), dir), k});
    }
    std::vector<int> popped;
    while (auto e = heap.pop()) popped.push_back(e->payload);
    std::vector<int> expected = keys;
    // Greatest first: ascending order reversed (absent least), or for descending, absent first.
    if (dir == kDescending) {
      std::sort(expected.begin(), expected.end(), [](int x, int y) {
        if (x < 0 || y < 0) return x < 0 && y >= 0;
        return x < y;
      });
    } else {
      std::sort(expected.begin(), expected.end(), [](int x, int y) { return x > y; });
    }
    EXPECT_EQ(popped, expected);
  }

  SortKeyHeap<int> sk;
  for (int i = 0; i < 30; ++i) {
    SortKeyEntry<int> e;
    e.keys.push_back(key(dec(static_cast<u128>(i % 3)), 0));
    e.keys.push_back(key(dec(static_cast<u128>(i)), kDescending));
    e.payload = i;
    sk.push(std::move(e));
  }
  std::vector<int> order;
  while (auto e = sk.pop()) order.push_back(e->payload);
  // Greatest first: first key descending order of value 2,1,0; within it the second key
  // (descending direction) greatest means smallest number.
  std::vector<int> expected;
  for (int g = 2; g >= 0; --g) {
    for (int i = 0; i < 30; ++i) {
      if (i % 3 == g) expected.push_back(i);
    }
  }
  EXPECT_EQ(order, expected);
}

TEST(NumericSumTest, WeightedValuesCountTheirRows) {
  NumericSum s;
  s.add_weighted(dec(2), 3);
  s.add_weighted(dec(5), 1);
  EXPECT_EQ(s.sum().as_decimal().to_string(), "11");
  EXPECT_EQ(s.count(), 4u);
  // Another number form poisons the sum for good; its rows still count.
  s.add_weighted(Value::number_text_view("1"), 2);
  s.add_weighted(dec(1), 5);
  EXPECT_TRUE(s.sum().is_absent());
  EXPECT_EQ(s.count(), 6u);
  // A product past the decimal range is an overflow: no sum.
  NumericSum big;
  big.add_weighted(dec(1), 1);
  big.add_weighted(
      Value::decimal(*value::Decimal::from_parts(value::Decimal::kCoefficientLimit - 1, 0, false)),
      2);
  EXPECT_TRUE(big.sum().is_absent());
}

// Runs of terms of one scale and sign take the direct coefficient addition; every sum must be
// the one the general checked addition gives, also where the sum reaches the coefficient limit
// (rounded at a positive scale, an overflow at scale 0) and where scale or sign change.
TEST(NumericSumTest, RunningSumsEqualTheCheckedAdditionFold) {
  std::mt19937_64 rng(7);
  const u128 limit = Decimal::kCoefficientLimit;
  auto coefficient = [&]() -> u128 {
    switch (rng() % 4) {
      case 0: return rng() % 1000;
      case 1: return rng();
      case 2: return limit - 1 - rng() % 1000;
      default: return (u128(rng() % (1u << 31)) << 64) | rng();
    }
  };
  for (int run = 0; run < 400; ++run) {
    NumericSum s;
    std::optional<Decimal> fold = Decimal();
    const int n = 1 + static_cast<int>(rng() % 12);
    const uint32_t scale = static_cast<uint32_t>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      // Mostly the run's scale and sign, sometimes another.
      const bool other = rng() % 5 == 0;
      const Decimal d = *Decimal::from_parts(coefficient() % limit,
                                             other ? static_cast<uint32_t>(rng() % 29) : scale,
                                             other && rng() % 2 == 0);
      s.add(Value::decimal(d));
      if (fold) fold = fold->checked_add(d);
      if (fold) {
        ASSERT_TRUE(s.sum().is_decimal()) << run << " " << i;
        EXPECT_EQ(s.sum().as_decimal().coefficient(), fold->coefficient()) << run << " " << i;
        EXPECT_EQ(s.sum().as_decimal().scale(), fold->scale()) << run << " " << i;
        EXPECT_EQ(s.sum().as_decimal().negative(), fold->negative()) << run << " " << i;
      } else {
        EXPECT_TRUE(s.sum().is_absent()) << run << " " << i;
      }
    }
    if (fold) EXPECT_EQ(s.count(), static_cast<uint64_t>(n));
  }
}

TEST(NumericSumTest, DecimalsAddOtherNumbersPoison) {
  NumericSum s;
  s.add(dec(15, 1));
  s.add(dec(225, 2));
  ASSERT_TRUE(s.sum().is_decimal());
  EXPECT_EQ(s.sum().as_decimal().to_string(), "3.75");
  EXPECT_EQ(s.count(), 2u);
  EXPECT_EQ(numeric_mean(s).as_decimal().to_string(), "1.875");

  NumericSum mixed;
  mixed.add(dec(1));
  mixed.add(Value::number_text_view("2"));
  mixed.add(dec(3));
  EXPECT_TRUE(mixed.sum().is_absent());
  EXPECT_EQ(mixed.count(), 2u);
  EXPECT_TRUE(numeric_mean(mixed).is_absent());

  NumericSum ignored;
  ignored.add(Value::null());
  ignored.add(Value::boolean(true));
  ignored.add(Value::str_view("1", false));
  ignored.add(Value::absent());
  EXPECT_TRUE(ignored.sum().is_absent());
  EXPECT_EQ(ignored.count(), 0u);

  NumericSum overflow;
  overflow.add(dec(Decimal::kMaxCoefficient));
  overflow.add(dec(1));
  EXPECT_TRUE(overflow.sum().is_absent());
  overflow.add(dec(1, 0, true));
  EXPECT_TRUE(overflow.sum().is_absent());
  EXPECT_EQ(overflow.count(), 2u);

  NumericSum uint;
  uint.add(Value::uint128(1));
  EXPECT_TRUE(uint.sum().is_absent());
  EXPECT_EQ(uint.count(), 1u);
}

TEST(NumericSumTest, Quotient) {
  EXPECT_TRUE(decimal_quotient(dec(1), dec(0)).is_absent());
  EXPECT_EQ(decimal_quotient(dec(1), dec(3)).as_decimal().to_string(),
            "0.3333333333333333333333333333");
  EXPECT_TRUE(decimal_quotient(dec(1), Value::number_text_view("3")).is_absent());
  EXPECT_TRUE(decimal_quotient(Value::absent(), dec(3)).is_absent());
  EXPECT_TRUE(decimal_quotient(dec(Decimal::kMaxCoefficient), dec(1, 1)).is_absent());
}

}  // namespace
}  // namespace oskel::value
