// Value hashing that agrees with value equality, and the comparison and substring predicates of
// restrictions.

#include <gtest/gtest.h>

#include <boost/unordered/unordered_flat_set.hpp>

#include "oskel/columns/encodings/comparison_predicates.h"
#include "oskel/columns/read/value_hash.h"
#include "oskel/value/json/read_complete.h"

namespace oskel::columns {
namespace {

using expr::Operator;
using value::Decimal;
using value::Value;

// The value is c divided by 10 to the power of scale, so dec(250, 2) is 2.50. The result is
// dereferenced unchecked, so pass only parts that form a valid decimal.
Decimal dec(std::uint64_t c, std::uint32_t scale, bool negative = false) {
  return *Decimal::from_parts(c, scale, negative);
}

TEST(ValueHash, EqualValuesHashAlike) {
  // Both sides of a check use the same h; nothing is claimed about hashes from two different
  // hashers.
  for (const ValueHasher h : {ValueHasher::fixed(), ValueHasher::random()}) {
    const std::string text = "a longer text than fifteen bytes";
    EXPECT_EQ(h(Value::str_view("a", false)), h(Value::inline_str("a", false)));
    EXPECT_EQ(h(Value::str_view("a", false)), h(Value::str("a", false)));
    // The two sides differ in physical form and in the flag, and neither may change the hash.
    EXPECT_EQ(h(Value::str_view(text, false)), h(Value::str(text, true)));
    // Equal numbers must hash alike whatever their scale or sign of zero: 1.0 with 1, and minus
    // 0.00 with plain zero.
    EXPECT_EQ(h(Value::decimal(dec(10, 1))), h(Value::decimal(dec(1, 0))));
    EXPECT_EQ(h(Value::decimal(dec(0, 2, true))), h(Value::decimal(Decimal())));
    // Neither the order of members nor the trailing zero of 1.50 may reach the hash.
    EXPECT_EQ(h(*value::parse_json_bytes(R"({"b":[1.50,"x"],"a":null})")),
              h(*value::parse_json_bytes(R"({"a":null,"b":[1.5,"x"]})")));
  }
  // A set keyed by values finds a value in any physical form.
  boost::unordered_flat_set<Value, ValueHasher, ValueEqual> set(0, ValueHasher::random());
  set.insert(Value::str("abc", false));
  set.insert(Value::decimal(dec(250, 2)));
  EXPECT_TRUE(set.contains(Value::str_view("abc", false)));
  EXPECT_TRUE(set.contains(Value::decimal(dec(25, 1))));
  // A number held as text is not found, although the decimal 2.5 is in the set.
  EXPECT_FALSE(set.contains(Value::number_text_view("2.5")));
  EXPECT_FALSE(set.contains(*value::parse_json_bytes("[[1],2]")));
}

TEST(ComparisonPredicates, NumericFamily) {
  auto le = numeric_comparison_predicate(Operator::LessOrEqual, dec(5, 0));
  ASSERT_TRUE(le);
  EXPECT_TRUE((*le)(dec(5, 0)));
  // 49 at scale 1 is 4.9 and 51 is 5.1, so comparing the unscaled digits with 5 would go wrong.
  EXPECT_TRUE((*le)(dec(49, 1)));
  EXPECT_FALSE((*le)(dec(51, 1)));
  auto ne = numeric_comparison_predicate(Operator::NotEqual, dec(10, 1));
  // 1.00 equals 1.0, so not-equal is false in spite of the different scales.
  EXPECT_FALSE((*ne)(dec(100, 2)));
  EXPECT_TRUE((*numeric_comparison_predicate(Operator::GreaterThan, dec(1, 0, true)))(Decimal()));
  // An operator that does not compare yields no predicate.
  EXPECT_FALSE(numeric_comparison_predicate(Operator::Add, dec(1, 0)));
}

TEST(ComparisonPredicates, ValueFamily) {
  auto eq_ci = value_comparison_predicate(Operator::Equal, Value::string("ABC"),
                                          CaseSensitivity::Insensitive);
  ASSERT_TRUE(eq_ci);
  EXPECT_TRUE((*eq_ci)(Value::str_view("abc", false)));
  EXPECT_FALSE((*eq_ci)(Value::str_view("abd", false)));
  auto ne_ci = value_comparison_predicate(Operator::NotEqual, Value::string("ABC"),
                                          CaseSensitivity::Insensitive);
  EXPECT_FALSE((*ne_ci)(Value::string("aBc")));
  auto eq =
      value_comparison_predicate(Operator::Equal, Value::string("ABC"), CaseSensitivity::Sensitive);
  EXPECT_FALSE((*eq)(Value::string("abc")));
  // Ignoring case works for equality and inequality, but an ordering of strings gets no predicate.
  EXPECT_FALSE(value_comparison_predicate(Operator::LessThan, Value::string("a"),
                                          CaseSensitivity::Insensitive));
  auto lt = value_comparison_predicate(Operator::LessThan, Value::decimal(dec(3, 0)),
                                       CaseSensitivity::Sensitive);
  EXPECT_TRUE((*lt)(Value::decimal(dec(2, 0))));
  EXPECT_TRUE((*lt)(Value::null()));  // a lower class orders first
  // Strings order above numbers, so "2" is not less than 3; the text is not read as a number.
  EXPECT_FALSE((*lt)(Value::string("2")));
  EXPECT_TRUE(compare_values(Value::decimal(dec(10, 1)), Operator::GreaterOrEqual,
                             Value::decimal(dec(1, 0)), CaseSensitivity::Sensitive));
  // Ignoring case does not get in the way of comparing numbers.
  EXPECT_TRUE(compare_values(Value::decimal(dec(1, 0)), Operator::Equal, Value::decimal(dec(1, 0)),
                             CaseSensitivity::Insensitive));
}

TEST(ComparisonPredicates, TextContains) {
  const auto S = CaseSensitivity::Sensitive;
  const auto I = CaseSensitivity::Insensitive;
  // A decimal is not a string, so it contains no text in either case mode.
  EXPECT_FALSE(text_contains(Value::decimal(dec(1, 0)), "", S));
  EXPECT_FALSE(text_contains(Value::decimal(dec(1, 0)), "", I));
  EXPECT_TRUE(text_contains(Value::string("abc"), "", S));
  EXPECT_TRUE(text_contains(Value::string("Hello World"), "o W", S));
  // The same search as above, failing only on the case of the W.
  EXPECT_FALSE(text_contains(Value::string("Hello World"), "o w", S));
  EXPECT_TRUE(text_contains(Value::string("Hello World"), "O w", I));
  EXPECT_FALSE(text_contains(Value::string("ab"), "abc", S));
  // Ü lies outside ASCII, so folding only the letters A to Z would miss this match.
  EXPECT_TRUE(text_contains(Value::str_view("GRÜN", false), "grün", I));
}

}  // namespace
}  // namespace oskel::columns
