// The text measures the console relies on: display widths of characters and texts (wide,
// zero-width and control characters) and the trimming of Unicode white space.

#include <gtest/gtest.h>

#include "oskel/icu/display_width.h"
#include "oskel/tl/console/white_space.h"

namespace oskel::tl {
namespace {

TEST(ConsoleTextWidth, CharactersTakeZeroOneOrTwoColumns) {
  struct Case {
    char32_t c;
    std::size_t width;
  };
  const Case cases[] = {
      {U'a', 1},      {U'\t', 1},     {U'\x1b', 1},       {U'\x9f', 1},  // below U+00A0: always one
      {U'\u00ad', 1},                                                    // soft hyphen
      {U'\u0301', 0}, {U'\u200b', 0}, {U'\u200d', 0},     {U'\u1160', 0},  // marks, format, jamo
      {U'é', 1},      {U'Ж', 1},      {U'─', 1},          {U'中', 2},
      {U'Ａ', 2},     {U'〉', 2},     {U'\U0001F600', 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(icu::char_display_width(c.c), c.width) << std::hex << int(c.c);
}

TEST(ConsoleTextWidth, TextsSumTheirCharactersAndCountACarriageReturnLineFeedOnce) {
  EXPECT_EQ(icu::text_display_width(""), 0u);
  EXPECT_EQ(icu::text_display_width("e\u0301中a"), 4u);
  EXPECT_EQ(icu::text_display_width("a\r\nb"), 3u);
  EXPECT_EQ(icu::text_display_width("a\rb\n"), 4u);
  // A malformed byte stands for one replacement character.
  EXPECT_EQ(icu::text_display_width("a\xff"), 2u);
}

TEST(ConsoleTextWidth, TrimmingRemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space(" \t\r\n select 1 \u3000\u00a0"), "select 1");
  EXPECT_EQ(trim_white_space("\u2028exit\u205f"), "exit");
  EXPECT_EQ(trim_white_space("a b"), "a b");
  EXPECT_EQ(trim_white_space(" \u2003 "), "");
  EXPECT_EQ(trim_white_space(""), "");
  // The zero width space is not white space.
  EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx");
}

}  // namespace
}  // namespace oskel::tl
