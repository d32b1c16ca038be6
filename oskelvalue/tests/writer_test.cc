/*
 * Checks the exact bytes the JSON writer produces for values, strings and decimals. A small helper
 * renders a value into a fresh buffer, and the tests compare that text with literals, or for
 * decimals also with the number's own string form. Text carries a flag saying whether it needs
 * escaping, and the tests cover both settings of it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/std/panic.h"
#include "oskel/value/json/write.h"
#include "oskel/value/value/members.h"

namespace oskel::value {
namespace {

std::string json(const Value& v) {
  std::string out;
  write_json_value(v, out);
  return out;
}

TEST(WriterTest, ScalarsAndContainersAreCompact) {
  std::vector<Value> items;
  items.push_back(Value::null());
  items.push_back(Value::boolean(true));
  items.push_back(Value::boolean(false));
  items.push_back(Value::number_text_view("1.0"));
  items.push_back(Value::str_view("a\"b", true));
  EXPECT_EQ(json(Value::array(std::move(items))), R"([null,true,false,1.0,"a\"b"])");

  // Keys go in as b then a but come out as a then b, so the expected text pins key order, not
  // insertion order.
  MemberList m;
  m.insert(ShortStr::borrowed("b"), false, Value::array(std::vector<Value>{}));
  m.insert(ShortStr::borrowed("a"), false, Value::decimal(Decimal::from_u64(1)));
  EXPECT_EQ(json(m.into_value()), R"({"a":1,"b":[]})");

  EXPECT_EQ(json(Value::array(std::vector<Value>{})), "[]");
  EXPECT_EQ(json(Value::object(std::vector<Member>{})), "{}");
  EXPECT_EQ(json(Value::str_view("", false)), R"("")");
  // The largest 128-bit value has 39 digits, so this fails if the number is narrowed to 64 bits on
  // the way out.
  EXPECT_EQ(json(Value::uint128(~u128{0})), "340282366920938463463374607431768211455");
  EXPECT_EQ(json(Value::uint128(0)), "0");
  // Five digits at scale 7 need two zeros after the point: 12345 becomes 0.0012345.
  EXPECT_EQ(json(Value::decimal(*Decimal::from_parts(12345, 7, false))), "0.0012345");
  // Number texts with exponents or other forms are copied exactly, never normalised.
  EXPECT_EQ(json(Value::number_text("1e5")), "1e5");
  EXPECT_EQ(json(Value::number_text_view("-2E+400")), "-2E+400");
}

TEST(WriterTest, EscapeTable) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {std::string("\x01\x1f", 2), R"(\u0001\u001f)"},
      {std::string("\0", 1), R"(\u0000)"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {"\x0b", R"(\u000b)"},
      {"\"\\", R"(\"\\)"},
      {"/\x7f", "/\x7f"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"plain run then\ttab", R"(plain run then\ttab)"},
      // Escapes at every position of a word-sized scan, and plain high bytes around them.
      {std::string(20, 'x') + "\"" + std::string(9, '\xC3') + "\x1f",
       std::string(20, 'x') + "\\\"" + std::string(9, '\xC3') + "\\u001f"},
      {"1234567\\", "1234567\\\\"},
      {"12345678\n", "12345678\\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    escape_json_text(c.in, out);
    EXPECT_EQ(out, c.out);
    // The same input must give the same escapes through a whole value, with only the surrounding
    // quotes added.
    EXPECT_EQ(json(Value::string(c.in, true)), "\"" + c.out + "\"");
  }
}

TEST(WriterTest, ClearFlagCopiesUnexamined) {
  EXPECT_EQ(json(Value::str_view("a\"b", false)), "\"a\"b\"");
  std::vector<Member> members;
  // Each member name has its own flag: the quote in the first is escaped, while the tab in the
  // second goes out raw.
  members.emplace_back(ShortStr::borrowed("n\"m"), true, Value::null());
  members.emplace_back(ShortStr::borrowed("x\ty"), false, Value::null());
  EXPECT_EQ(json(Value::object_view(members)), "{\"n\\\"m\":null,\"x\ty\":null}");
}

TEST(WriterTest, WriteJsonStringChecksUtf8) {
  EXPECT_EQ(write_json_string(Value::str_view("ok", false)), R"("ok")");
  // The byte 0xFF never occurs in UTF-8, and the check runs even though the flag is clear.
  EXPECT_THROW(write_json_string(Value::str_view("\xFF", false)), Panic);
}

// Every decimal is written as its own text form: the point placed `scale` digits from the end,
// "0." and zeros before digits fewer than the scale, the sign of a negative zero kept; after
// other bytes of the buffer as at its start.
TEST(WriterTest, DecimalsAreWrittenAsTheirTextForm) {
  // The values sit on edges: zero, changes in digit count, and both sides of the 64-bit limit.
  const std::vector<u128> coefficients{0,
                                       1,
                                       9,
                                       10,
                                       267245,
                                       1'000'000'000'000'000'000ull,
                                       9'999'999'999'999'999'999ull,
                                       u128(UINT64_MAX),
                                       u128(UINT64_MAX) + 1,
                                       Decimal::kMaxCoefficient};
  for (const u128 c : coefficients) {
    for (uint32_t scale = 0; scale <= Decimal::kMaxScale; ++scale) {
      for (const bool negative : {false, true}) {
        const Decimal d = *Decimal::from_raw_parts(c, scale, negative);
        const std::string want = d.to_string();
        std::string out;
        write_json_decimal(d, out);
        EXPECT_EQ(out, want) << d.to_string();
        // A buffer that already holds text shows that the writer appends and places the point
        // relative to its own digits.
        std::string after = "[1,";
        write_json_decimal(d, after);
        EXPECT_EQ(after, "[1," + want);
      }
    }
  }
  // The loop only compares two renderings with each other, so these literals fix the form itself,
  // including kept trailing zeros such as 12.0.
  EXPECT_EQ(json(Value::decimal(*Decimal::from_parts(267245, 3, false))), "267.245");
  EXPECT_EQ(json(Value::decimal(*Decimal::from_parts(5, 3, true))), "-0.005");
  EXPECT_EQ(json(Value::decimal(*Decimal::from_raw_parts(0, 2, true))), "-0.00");
  EXPECT_EQ(json(Value::decimal(*Decimal::from_parts(120, 1, false))), "12.0");
}

}  // namespace
}  // namespace oskel::value
