/*
 * Encodes code points on both sides of each change in UTF-8 length and compares the buffer and
 * appending forms with the same expected bytes.
 */
#include "oskel/std/utf8_encode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8Encode, EachLengthAgainstHandWrittenBytes) {
  struct Case {
    char32_t c;
    // A std::string keeps its length, so the U'\0' row can expect one zero byte.
    std::string bytes;
  };
  const Case cases[] = {
      {U'\0', std::string(1, '\0')},
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    // Four bytes hold the longest sequence; the returned count, not a terminator, marks the end.
    char buf[4];
    const std::size_t n = oskel::encode_utf8(c.c, buf);
    EXPECT_EQ(std::string(buf, n), c.bytes);
    std::string appended = "x";
    oskel::append_utf8(appended, c.c);
    EXPECT_EQ(appended, "x" + c.bytes);
  }
}

}  // namespace
