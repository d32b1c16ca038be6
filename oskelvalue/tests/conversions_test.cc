/*
 * Turns values into JSON text and back, reads an argument as a list of strings, and sorts a text
 * into an unsigned 128-bit integer or the text itself. Each test builds its input by hand and
 * checks the kind, content or error that comes out. The tests share no state, so they can run in
 * any order.
 */
#include "oskel/value/value/conversions.h"

#include <gtest/gtest.h>

#include "oskel/value/json/write.h"
#include "oskel/value/value/members.h"

namespace oskel::value {
namespace {

TEST(ConversionsTest, ToJson) {
  // The result is the JSON text with its quotes, four bytes that stay inline, and those quotes
  // make the new string need escaping in turn.
  Value s = tojson_value(Value::str_view("ab", false));
  EXPECT_EQ(s.kind(), Kind::InlineStr);
  EXPECT_EQ(s.as_str(), "\"ab\"");
  EXPECT_TRUE(s.needs_escape());
  // Thirty digits, nineteen commas and two brackets make 51 bytes, which no longer come back as an
  // inline string.
  std::vector<Value> numbers;
  for (int i = 0; i < 20; ++i) numbers.push_back(Value::decimal(Decimal::from_u64(i)));
  Value big = tojson_value(Value::array(std::move(numbers)));
  EXPECT_EQ(big.kind(), Kind::Str);
  EXPECT_EQ(big.as_str(), "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19]");
}

TEST(ConversionsTest, FromJson) {
  // A second document, a non-string, a byte that is not UTF-8 and a cut-off array give absent, not
  // an error value.
  EXPECT_TRUE(fromjson_value(Value::str("1 2", false)).is_absent());
  EXPECT_TRUE(fromjson_value(Value::decimal(Decimal::from_u64(5))).is_absent());
  EXPECT_TRUE(fromjson_value(Value::str("\xff", false)).is_absent());
  EXPECT_TRUE(fromjson_value(Value::str("[1,", false)).is_absent());
  Value v = fromjson_value(Value::str(R"( [1, {"name": "a string longer than 15"}] )", true));
  ASSERT_EQ(v.kind(), Kind::Array);
  // The source string was a temporary and is gone by now, so the tree must hold its own storage.
  EXPECT_TRUE(v.is_independent());
  EXPECT_EQ(write_json_string(v), R"([1,{"name":"a string longer than 15"}])");
  EXPECT_EQ(v.as_elements()[1].kind(), Kind::Object);
}

TEST(ConversionsTest, StringList) {
  std::vector<Value> items;
  items.push_back(Value::str_view("x", false));
  auto ok = value_to_string_list(Value::array(std::move(items)), "names");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, std::vector<std::string>{"x"});
  EXPECT_TRUE(value_to_string_list(Value::array(std::vector<Value>{}), "names")->empty());

  std::vector<Value> mixed;
  mixed.push_back(Value::str_view("x", false));
  mixed.push_back(Value::decimal(Decimal::from_u64(1)));
  auto bad = value_to_string_list(Value::array(std::move(mixed)), "names");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "`names` must contain only strings");
  // Absent and null are told apart: the first is a missing argument, the second one of the wrong
  // type.
  EXPECT_EQ(value_to_string_list(Value::absent(), "names").error().message(),
            "`names` is required");
  EXPECT_EQ(value_to_string_list(Value::null(), "names").error().message(),
            "`names` must be an array");
}

// An argument of the wrong shape is the caller's mistake, whichever shape it has.
TEST(ConversionsTest, StringListRefusalsAreInvalidInput) {
  std::vector<Value> mixed;
  mixed.push_back(Value::decimal(Decimal::from_u64(1)));
  const Value arguments[] = {Value::array(std::move(mixed)), Value::absent(), Value::null()};
  for (const Value& v : arguments) {
    auto refused = value_to_string_list(v, "names");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().category(), ErrorCategory::kInvalidInput)
        << refused.error().message();
  }
}

TEST(ConversionsTest, UnsignedIntegerOrText) {
  struct Case {
    const char* text;
    bool integer;
    u128 value;
  };
  // All 128 bits set is 2^128 - 1, the last number accepted; one more comes back as text. The
  // limit is on the value, not the digit count, so a text longer than 39 digits still gives 1 when
  // the rest are leading zeros.
  const u128 max = ~u128{0};
  const Case cases[] = {
      {"+42", true, 42},
      {"-42", false, 0},
      {"1.5", false, 0},
      {"340282366920938463463374607431768211455", true, max},
      {"340282366920938463463374607431768211456", false, 0},
      {"0000000000000000000000000000000000000000000001", true, 1},
      {"+", false, 0},
      {"-", false, 0},
      {"", false, 0},
      {"++1", false, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_unsigned_integer_text(c.text);
    if (c.integer) {
      ASSERT_TRUE(std::holds_alternative<u128>(r)) << c.text;
      EXPECT_TRUE(std::get<u128>(r) == c.value) << c.text;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.text;
      EXPECT_EQ(std::get<std::string>(r), c.text);
    }
  }
}

}  // namespace
}  // namespace oskel::value
