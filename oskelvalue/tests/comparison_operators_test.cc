/*
 * Checks the six comparison operators and the text order beneath them. Values rank by class first:
 * null, booleans, numbers, strings, arrays, objects; within a class the content decides. The
 * operators are run on values parsed from JSON, on 128-bit integers and on numbers kept as text.
 * The text order is compared with the collation library over every pair of a mixed set of strings,
 * where byte order settles the library's ties.
 */
#include "oskel/value/functions/compare_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "oskel/icu/collation.h"
#include "oskel/value/json/read_complete.h"
#include "oskel/value/json/write.h"

namespace oskel::value {
namespace {

// A value from JSON text; numbers follow the reader's rule (decimal, or a 128-bit integer when
// the integer does not fit a decimal).
Value J(std::string_view json) {
  auto v = parse_json_bytes(json);
  // ASSERT_TRUE cannot be used in a function that returns a value, so a parse failure is only
  // recorded and null is returned in its place.
  EXPECT_TRUE(v.has_value()) << json;
  return v ? std::move(*v) : Value::null();
}
Value text_number(std::string_view t) { return Value::number_text_view(t); }

enum class Op { Eq, Ne, Lt, Le, Gt, Ge };

bool apply(Op op, Value a, Value b) {
  Value r;
  switch (op) {
    case Op::Eq: r = op_eq_body(std::move(a), std::move(b)); break;
    case Op::Ne: r = op_ne_body(std::move(a), std::move(b)); break;
    case Op::Lt: r = op_lt_body(std::move(a), std::move(b)); break;
    case Op::Le: r = op_le_body(std::move(a), std::move(b)); break;
    case Op::Gt: r = op_gt_body(std::move(a), std::move(b)); break;
    case Op::Ge: r = op_ge_body(std::move(a), std::move(b)); break;
  }
  // Operands of different classes also have to give a boolean, never an absent result.
  EXPECT_TRUE(r.is_bool());
  return r.as_bool();
}

TEST(ComparisonOperatorsTest, OrderAcrossAndWithinClasses) {
  struct Case {
    const char* a;
    Op op;
    const char* b;
    bool expected;
  };
  // Arrays and objects compare item by item and the first difference decides: [1, 3] is above [1,
  // 2, 0] because 3 > 2, although it is shorter. Length counts only when one is a prefix of the
  // other, so [1, 2] is below [1, 2, 0].
  const Case cases[] = {
      {"null", Op::Lt, "false", true},
      {"false", Op::Lt, "true", true},
      {"true", Op::Lt, "0", true},
      {"9", Op::Lt, "10", true},
      {"1.0", Op::Le, "1.00", true},
      {"1.00", Op::Le, "1.0", true},
      {"1.0", Op::Eq, "1.00", true},
      {"-0", Op::Eq, "0", true},
      {"100", Op::Lt, "\"a\"", true},
      {"\"a\"", Op::Gt, "[]", false},
      {"[1, 2]", Op::Lt, "[1, 2, 0]", true},
      {"[1, 3]", Op::Gt, "[1, 2, 0]", true},
      {"{\"a\": 1}", Op::Lt, "{\"a\": 1, \"b\": 0}", true},
      {"{\"a\": 2}", Op::Gt, "{\"a\": 1, \"b\": 0}", true},
      {"\"a\"", Op::Eq, "\"A\"", false},
      {"\"a\"", Op::Ne, "\"A\"", true},
      {"\"a\"", Op::Lt, "\"B\"", true},
      {"\"B\"", Op::Lt, "\"c\"", true},
      {"\"a\"", Op::Lt, "\"A\"", true},
      {"\"co-op\"", Op::Lt, "\"coop\"", true},
      // Texts the collator ranks equal are ordered by their bytes, never equal.
      {"\"a\\u0001b\"", Op::Gt, "\"ab\"", false},
      {"\"a\\u0001b\"", Op::Lt, "\"ab\"", true},
      {"\"\\u00e9\"", Op::Gt, "\"e\\u0301\"", true},
      {"\"\\u00e9\"", Op::Eq, "\"e\\u0301\"", false},
      {"[]", Op::Lt, "{}", true},
      {"[]", Op::Ge, "null", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(apply(c.op, J(c.a), J(c.b)), c.expected);
  }
}

TEST(ComparisonOperatorsTest, NumberRanks) {
  // A 128-bit integer is above every decimal, even a decimal of larger value.
  Value big_decimal = J("79228162514264337593543950335");
  // The kind outranks the value here: this 1 has to come out above 2^96 - 1, the largest decimal.
  Value small_u128 = Value::uint128(1);
  ASSERT_TRUE(big_decimal.is_decimal());
  EXPECT_TRUE(apply(Op::Gt, small_u128.view(), big_decimal.view()));
  // These are 2^128 - 2 and 2^128 - 1, neighbours at the top of the range, so any rounding would
  // make them equal.
  EXPECT_TRUE(apply(Op::Lt, J("340282366920938463463374607431768211454"),
                    J("340282366920938463463374607431768211455")));
  EXPECT_TRUE(J("340282366920938463463374607431768211455").is_uint128());
  // Numbers kept as text: by their value among the other numbers (below 2^96 among the
  // decimals, from there on among the 128-bit integers).
  EXPECT_TRUE(apply(Op::Lt, text_number("9"), text_number("10")));
  EXPECT_TRUE(apply(Op::Lt, text_number("1"), text_number("10")));
  EXPECT_TRUE(apply(Op::Lt, text_number("0"), Value::uint128(~u128{0})));
  // 1e39 is above 2^128 - 1, about 3.4e38, so it fits no 128-bit integer and still has to rank
  // above the largest one.
  EXPECT_TRUE(apply(Op::Gt, text_number("1e39"), Value::uint128(~u128{0})));
  EXPECT_TRUE(apply(Op::Lt, text_number("-1.5e300"), J("-5")));
  // A number kept as text stays in the number class, so it is below even the empty string.
  EXPECT_TRUE(apply(Op::Lt, text_number("99"), J("\"\"")));
  EXPECT_TRUE(apply(Op::Eq, text_number("1e3"), Value::number_text("1e3")));
}

// Sorting with the order gives the collator's sequence, byte-broken ties, and agrees with
// the ASCII shortcut and the library on every pair of a generated population of texts.
TEST(ComparisonOperatorsTest, TextOrderIsCollationThenBytes) {
  // Hand-picked texts cover case, punctuation, a control character, digits, the empty text and an
  // accented letter in composed and decomposed form. The literal with \x01 is split in two because
  // a hex escape would otherwise take the following b as another digit.
  std::vector<std::string> texts = {"b",
                                    "B",
                                    "a",
                                    "A",
                                    "ab",
                                    "Ab",
                                    "a b",
                                    "a-b",
                                    "a\x01"
                                    "b",
                                    "\xC3\xA9",
                                    "e\xCC\x81",
                                    "e",
                                    "E",
                                    "10",
                                    "9",
                                    "",
                                    "_"};
  // A fixed seed gives the same texts on every run, so a failing pair can be reproduced.
  std::mt19937_64 rng(5);
  for (int i = 0; i < 300; ++i) {
    std::string t;
    size_t n = rng() % 6;
    // Index 10 picks the literal's closing null character, so generated texts can hold null bytes
    // as well. Lengths run from 0 to 5.
    for (size_t k = 0; k < n; ++k) t.push_back("aAbB-_ 09\x01"[rng() % 11]);
    texts.push_back(t);
  }
  for (const auto& x : texts) {
    // Each pair is met in both orders, so the comparison is also checked for giving opposite
    // answers when its operands are swapped.
    for (const auto& y : texts) {
      auto got = compare_text_collated(x, y);
      int lib = icu::library_collated_compare(x, y);
      // Bytes count only when the library reports a tie. The two forms of the accented letter tie
      // there, and the composed one is greater because its first byte, C3, is above the 65 of a
      // plain e.
      int expected = lib != 0 ? lib : (x.compare(y) < 0 ? -1 : (x == y ? 0 : 1));
      ASSERT_EQ(got < 0 ? -1 : (got > 0 ? 1 : 0), expected) << "'" << x << "' vs '" << y << "'";
    }
  }
  std::vector<std::string> sorted = {"c", "B", "a", "A", "b"};
  std::sort(sorted.begin(), sorted.end(), [](const std::string& x, const std::string& y) {
    return compare_text_collated(x, y) < 0;
  });
  // The letter decides before its case, and lower case comes first within a letter; plain byte
  // order would give A, B, a, b, c.
  EXPECT_EQ(sorted, (std::vector<std::string>{"a", "A", "b", "B", "c"}));
}

}  // namespace
}  // namespace oskel::value
