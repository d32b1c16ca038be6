// Painted text and the plain row form: values paint as coloured compact JSON with every piece
// its own span, ranges of painted text carry their styles, and plain rows separate values by
// ", " with absent values leaving an empty place.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "console_test_values.h"
#include "oskel/tl/console/painted.h"
#include "oskel/tl/console/plain_output.h"

namespace oskel::tl {
namespace {

using testing::JsonValues;

#define ESC "\x1b"
#define C039 ESC "[38;5;0039m"
#define C200 ESC "[38;5;0200m"
#define C215 ESC "[38;5;0215m"
#define C217 ESC "[38;5;0217m"
#define C244 ESC "[38;5;0244m"
#define RESET ESC "[0m"

std::string painted(const value::Value& v) {
  Painted p;
  p.push_value(v);
  return p.written();
}

TEST(ConsolePainted, AnObjectPaintsItsMembersInNameOrderEachPieceItsOwnSpan) {
  JsonValues json;
  const value::Value& object = json.of(R"({"b":[1,null],"a":"x"})");
  const std::string written = painted(object);
  EXPECT_EQ(written, C244 "{" C215 "\"a\"" C244 ":" C217 "\"x\"" C244 "," C215 "\"b\"" C244 ":" C244
                          "[" C200 "1" C244 "," C039 "null" C244 "]" C244 "}" RESET);
  EXPECT_EQ(strip_escape_sequences(written), R"({"a":"x","b":[1,null]})");
}

TEST(ConsolePainted, ScalarsAndEscapes) {
  JsonValues json;
  struct Case {
    std::string_view json;
    std::string_view written;
  };
  const Case cases[] = {
      {"null", C039 "null" RESET},
      {"true", C039 "true" RESET},
      {"false", C039 "false" RESET},
      {"-1.50", C200 "-1.50" RESET},
      {"340282366920938463463374607431768211455",
       C200 "340282366920938463463374607431768211455" RESET},
      // Quotation marks and line breaks stay JSON escapes, never raw.
      {R"("a\"b\nc")", C217 R"("a\"b\nc")" RESET},
      {"[]", C244 "[" C244 "]" RESET},
      {"{}", C244 "{" C244 "}" RESET},
  };
  for (const Case& c : cases) EXPECT_EQ(painted(json.of(c.json)), c.written) << c.json;
  EXPECT_EQ(strip_escape_sequences(painted(json.of("null"))), "null");
}

TEST(ConsolePainted, RangesStartWithTheirSpansStyleAndEndWithOneReset) {
  Painted p = Painted::styled("abc", style::kKey);
  p.push_styled("def", style::kNumber);
  const auto range = [&](std::size_t b, std::size_t e) {
    std::string out;
    p.write_range(b, e, out);
    return out;
  };
  EXPECT_EQ(range(0, 6), C215 "abc" C200 "def" RESET);
  // Begins inside the first span, ends inside the second.
  EXPECT_EQ(range(1, 4), C215 "bc" C200 "d" RESET);
  // Begins inside the second span: only its style.
  EXPECT_EQ(range(4, 6), C200 "ef" RESET);
  // Ends inside the first span: the reset follows at once.
  EXPECT_EQ(range(0, 2), C215 "ab" RESET);
  // An empty range of a painted text is its style and the reset.
  EXPECT_EQ(range(6, 6), C200 RESET);
  EXPECT_EQ(range(3, 3), C200 RESET);

  std::string plain;
  Painted::plain("abcdef").write_range(2, 4, plain);
  EXPECT_EQ(plain, "cd");
}

TEST(ConsolePainted, StrippingRemovesEverySequence) {
  EXPECT_EQ(strip_escape_sequences(C215 "a" RESET "b" C200 RESET), "ab");
  EXPECT_EQ(strip_escape_sequences("plain"), "plain");
  EXPECT_EQ(strip_escape_sequences(""), "");
}

TEST(ConsolePlainOutput, RowsSeparateValuesAndLeaveAbsentOnesEmpty) {
  JsonValues json;
  std::ostringstream out;
  PlainOutput output(out);
  output.header(std::vector<std::string>{"ignored"});
  ASSERT_TRUE(output.row(json.row({"1", "", R"("a")"})));
  EXPECT_EQ(out.str(), "1, , \"a\"\n");
  ASSERT_TRUE(output.row(json.row({})));
  ASSERT_TRUE(output.row(json.row({"", ""})));
  ASSERT_TRUE(output.row(json.row({R"({"b":2,"a":[true]})"})));
  output.finish();
  EXPECT_EQ(out.str(), "1, , \"a\"\n\n, \n{\"a\":[true],\"b\":2}\n");
}

}  // namespace
}  // namespace oskel::tl
