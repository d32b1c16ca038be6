#include "oskel/value/index/index_expression.h"

#include <gtest/gtest.h>

namespace oskel::value {
namespace {

TEST(IndexExpressionTest, HexTerms) {
  struct Case {
    std::string text;
    bool ok;
    u128 value;
    size_t rest_pos;
    std::string error;
  };
  const u128 max = ~u128{0};
  const Case cases[] = {
      {"ff", true, 255, 2, ""},
      {"1A|2", true, 26, 2, ""},
      {std::string(32, 'f'), true, max, 32, ""},
      {"0" + std::string(32, 'f'), true, max, 33, ""},
      {std::string(33, 'f'), false, 0, 0, "invalid identifier at position 0"},
      {"g1", false, 0, 0, "unexpected `g` at position 0"},
      {"", false, 0, 0, "unexpected end of input"},
      {"\xC3\xA9", false, 0, 0, "unexpected `\xC3\xA9` at position 0"},
  };
  for (const auto& c : cases) {
    auto r = index_expression_hex_term(IndexExpressionCursor::over(c.text));
    if (c.ok) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_TRUE(r->value == c.value) << c.text;
      EXPECT_EQ(r->rest.pos, c.rest_pos);
      EXPECT_EQ(r->rest.consumed, c.rest_pos);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(IndexExpressionTest, EndCheck) {
  auto term = index_expression_hex_term(IndexExpressionCursor::over("ff"));
  ASSERT_TRUE(term);
  EXPECT_TRUE(index_expression_expect_end(term->rest));

  auto spaced = index_expression_hex_term(IndexExpressionCursor::over("ff "));
  ASSERT_TRUE(spaced);
  auto end = index_expression_expect_end(spaced->rest);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "unexpected ` ` at position 2");

  // A two-byte character after a term counts as one character.
  IndexExpressionCursor c = IndexExpressionCursor::over("\xC3\xA9" "a\xC3\xA9");
  ASSERT_TRUE(index_expression_next_char(c));
  auto t = index_expression_hex_term(c);
  ASSERT_TRUE(t);
  auto e = index_expression_expect_end(t->rest);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "unexpected `\xC3\xA9` at position 2");
}

}  // namespace
}  // namespace oskel::value
