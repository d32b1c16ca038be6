/*
 * Pins the exact bytes that index_term_for_value gives for the four encodings, and the values that
 * get no term. The expected hashes come from running murmur3 over a byte stream written out by
 * hand and laying out the result with le32 or be32, so a change in the stream, the seed or the
 * byte order makes a test fail.
 */
#include "oskel/value/index/index_term.h"

#include <gtest/gtest.h>

#include <string>

#include "oskel/std/murmur3.h"
#include "oskel/value/value/members.h"

namespace oskel::value {
namespace {

using namespace std::string_literals;

// Shifts make the result independent of the host's byte order: 0x01020304 becomes 04 03 02 01.
// Murmur3 terms use this layout, NzHex32Murmur3 terms the reverse one from be32.
std::string le32(uint32_t h) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(h >> (8 * i));
  return s;
}
std::string be32(uint32_t h) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(h >> (8 * (3 - i)));
  return s;
}
std::optional<std::string> term(IndexEncoding e, const Value& v) {
  return index_term_for_value(e, v);
}
Value str(std::string_view s) { return Value::str_view(s, false); }
// The value is c / 10^scale, so dec(25, 1, true) is -2.5. The parts must be in range, as the
// result is unwrapped without a check.
Value dec(u128 c, uint32_t scale = 0, bool neg = false) {
  return Value::decimal(*Decimal::from_parts(c, scale, neg));
}

TEST(IndexTermTest, Names) {
  for (auto e : {IndexEncoding::Boolean, IndexEncoding::True, IndexEncoding::NzHex32Murmur3,
                 IndexEncoding::Murmur3}) {
    EXPECT_EQ(index_encoding_from_name(index_encoding_name(e)), e);
  }
  EXPECT_FALSE(index_encoding_from_name("Murmur3"));
}

TEST(IndexTermTest, BooleanEncodings) {
  EXPECT_EQ(term(IndexEncoding::Boolean, Value::boolean(true)), "\x01"s);
  // The s suffix keeps the zero byte. Under Boolean, false has a term one byte long, whereas under
  // True it has no term at all.
  EXPECT_EQ(term(IndexEncoding::Boolean, Value::boolean(false)), "\x00"s);
  EXPECT_FALSE(term(IndexEncoding::Boolean, dec(1)));
  EXPECT_FALSE(term(IndexEncoding::Boolean, str("true")));
  EXPECT_EQ(term(IndexEncoding::True, Value::boolean(true)), "\x01"s);
  EXPECT_FALSE(term(IndexEncoding::True, Value::boolean(false)));
}

TEST(IndexTermTest, HexTerms) {
  // The text is read as a 128-bit number and hashed as 16 big-endian bytes, so leading zeros and
  // the case of letters make no difference.
  const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(term(IndexEncoding::NzHex32Murmur3, str("1")), be32(murmur3_x86_32(one, 16, 0)));
  EXPECT_EQ(term(IndexEncoding::NzHex32Murmur3, str("0001")),
            term(IndexEncoding::NzHex32Murmur3, str("1")));
  EXPECT_EQ(term(IndexEncoding::NzHex32Murmur3, str("0A")),
            term(IndexEncoding::NzHex32Murmur3, Value::inline_str("a", true)));
  unsigned char ff[16];
  std::fill(std::begin(ff), std::end(ff), 0xFF);
  EXPECT_EQ(term(IndexEncoding::NzHex32Murmur3, str(std::string(32, 'f'))),
            be32(murmur3_x86_32(ff, 16, 0)));
  // The value zero gets no term, just like malformed text or a number beyond 128 bits.
  for (std::string bad : {std::string(33, '1'), std::string(), std::string("0x1F"),
                          std::string("0000"), std::string("g")}) {
    EXPECT_FALSE(term(IndexEncoding::NzHex32Murmur3, str(bad))) << bad;
  }
  EXPECT_FALSE(term(IndexEncoding::NzHex32Murmur3, dec(1)));
}

TEST(IndexTermTest, HashStreamLayout) {
  // Empty array: tag "a" as 4 little-endian bytes, then a 64-bit zero count.
  EXPECT_EQ(term(IndexEncoding::Murmur3, Value::array(std::vector<Value>{})),
            le32(murmur3_x86_32("a\0\0\0\0\0\0\0\0\0\0\0"s)));
  EXPECT_EQ(term(IndexEncoding::Murmur3, Value::object(std::vector<Member>{})),
            le32(murmur3_x86_32("o\0\0\0\0\0\0\0\0\0\0\0"s)));
  EXPECT_EQ(term(IndexEncoding::Murmur3, Value::null()), le32(murmur3_x86_32("n\0\0\0"s)));
  // A string is its tag, its bytes and a closing 0xff. The literal is split because \0 followed
  // directly by 1 would be read as the single octal escape \01.
  EXPECT_EQ(term(IndexEncoding::Murmur3, str("1")), le32(murmur3_x86_32("\"\0\0\0"
                                                                        "1\xff"s)));
  // A number goes in as bare decimal text, without a tag or an end byte, which keeps it apart from
  // the string "1".
  EXPECT_EQ(term(IndexEncoding::Murmur3, dec(1)), le32(murmur3_x86_32("1"s)));
  EXPECT_NE(term(IndexEncoding::Murmur3, str("1")), term(IndexEncoding::Murmur3, dec(1)));
  EXPECT_EQ(term(IndexEncoding::Murmur3, dec(105, 2)), term(IndexEncoding::Murmur3, dec(15, 1)));
  EXPECT_NE(term(IndexEncoding::Murmur3, dec(15, 1)), term(IndexEncoding::Murmur3, dec(150, 2)));
  EXPECT_EQ(term(IndexEncoding::Murmur3, dec(25, 1, true)), le32(murmur3_x86_32("-2.5"s)));
  EXPECT_EQ(term(IndexEncoding::Murmur3, dec(700, 2)), le32(murmur3_x86_32("7"s)));
  EXPECT_EQ(term(IndexEncoding::Murmur3, Value::number_text_view("1.0")),
            term(IndexEncoding::Murmur3, Value::number_text("1.0")));
  EXPECT_EQ(term(IndexEncoding::Murmur3, Value::uint128(u128{1} << 100)),
            le32(murmur3_x86_32("1267650600228229401496703205376"s)));

  MemberList m;
  m.insert(ShortStr::borrowed("k"), false, Value::boolean(true));
  // The stream is the tag o, a count of 1 in 8 bytes, the key laid out like a string value, and
  // the tag t for true: 22 bytes in all.
  EXPECT_EQ(term(IndexEncoding::Murmur3, m.into_value()),
            le32(murmur3_x86_32("o\0\0\0\x01\0\0\0\0\0\0\0\"\0\0\0k\xfft\0\0\0"s)));
}

}  // namespace
}  // namespace oskel::value
