/*
 * Feeds json_grammar_expect_byte inputs with and without a leading ':' and checks that success
 * yields the text behind that one byte, while a refusal names the byte found or the end of input.
 * A space is refused like other bytes, so whitespace is not skipped.
 */
#include <gtest/gtest.h>

#include "oskel/json/grammar.h"

namespace oskel::json {
namespace {

TEST(JsonGrammarExpectByte, TakesOnlyTheExpectedByte) {
  struct Case {
    std::string_view in;
    JsonResult<std::string_view> expected;
  };
  const Case cases[] = {
      {": 1", std::string_view(" 1")},
      {":", std::string_view("")},
      {"x", std::unexpected(JsonGrammarError::unexpected('x'))},
      {" :", std::unexpected(JsonGrammarError::unexpected(' '))},
      {"", std::unexpected(JsonGrammarError::end())},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_grammar_expect_byte(c.in, ':'), c.expected) << c.in;
  }
  // The message gives the byte as a decimal number: 'x' is 120.
  EXPECT_EQ(json_grammar_expect_byte("x", ':').error().message(), "unexpected byte 120");
  EXPECT_EQ(json_grammar_expect_byte("", ':').error().message(), "unexpected end of input");
  // The length bounds the read even when more bytes follow in memory.
  constexpr std::string_view kBuffer = "a:";
  // The empty view starts right on the ':', so a read that ignored the length would succeed here.
  EXPECT_EQ(json_grammar_expect_byte(kBuffer.substr(1, 0), ':'),
            std::unexpected(JsonGrammarError::end()));
}

}  // namespace
}  // namespace oskel::json
