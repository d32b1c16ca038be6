/*
 * Tests the reader for index expressions, in which hexadecimal ids are joined by & and | and
 * grouped by parentheses. The first tests drive its pieces by hand: a cursor, a term reader and an
 * end check. The later ones give whole texts to read_index_expression and to
 * predicate_index_expression, which turns an empty text or a syntax error into a refusal of its
 * own. Positions in the messages count characters from 0.
 */
#include "oskel/value/index/index_expression.h"

#include <gtest/gtest.h>

#include <optional>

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
  // The limit is on the value and not on the number of digits: 33 digits pass when the first is 0,
  // while 33 times f overflows 128 bits. A term ends before the first character that isn't a hex
  // digit, so 1A|2 gives 26 and leaves the cursor at 2.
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
  IndexExpressionCursor c = IndexExpressionCursor::over(
      "\xC3\xA9"
      "a\xC3\xA9");
  // Stepping over the first character puts the term at character 1 but byte 2. What follows the
  // term is then at position 2, though its byte offset is 3.
  ASSERT_TRUE(index_expression_next_char(c));
  auto t = index_expression_hex_term(c);
  ASSERT_TRUE(t);
  auto e = index_expression_expect_end(t->rest);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "unexpected `\xC3\xA9` at position 2");
}

}  // namespace
}  // namespace oskel::value

namespace oskel::value {
namespace {

TEST(IndexExpressionTest, ReadsExpressionsAndReportsWhatItCouldNotRead) {
  const std::string max = std::string(32, 'f');
  struct Case {
    std::string text;
    std::string want;  // the expression's text, or the error's
  };
  // & binds tighter than |, and equal operators group to the left. An operator without a complete
  // right operand is treated as not read, so the error names the operator. In 1f|(a0& the inner &
  // spoils the parenthesis, which leaves the outer | without an operand, and position 2 is
  // reported. An id that is too long is not backed out of like this and keeps its own position.
  const Case cases[] = {
      {"", "none"},
      {"1f", "1f"},
      {"1f&(a0|b7)", "(1f & (a0 | b7))"},
      {"1|2&3|4", "((1 | (2 & 3)) | 4)"},
      {"1&2&3", "((1 & 2) & 3)"},
      {"((1))", "1"},
      {"0" + max, max},
      {"x", "unexpected `x` at position 0"},
      {"(", "unexpected end of input"},
      {"(1f", "unexpected end of input"},
      {"1f|", "unexpected `|` at position 2"},
      {"1f&&2", "unexpected `&` at position 2"},
      {"1f&(a0", "unexpected `&` at position 2"},
      {"1f|(a0&", "unexpected `|` at position 2"},
      {"(1f&)", "unexpected `&` at position 3"},
      {"1f)", "unexpected `)` at position 2"},
      {" 1f", "unexpected ` ` at position 0"},
      {"1f ", "unexpected ` ` at position 2"},
      {"1\xC3\xA9", "unexpected `\xC3\xA9` at position 1"},
      // Too long for 128 bits: the id's own failure, at its first digit, wherever it stands.
      {"1" + max, "invalid identifier at position 0"},
      {"2|1" + max, "invalid identifier at position 2"},
      {"(1&1" + max + ")", "invalid identifier at position 3"},
  };
  for (const Case& c : cases) {
    auto r = read_index_expression(c.text);
    // There are three outcomes: an error, an expression, or success without an expression, which
    // is what an empty text gives.
    std::string got = !r ? r.error().message() : *r ? (*r)->to_text() : "none";
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(IndexExpressionTest, ErrorForms) {
  struct Case {
    IndexExpressionError error;
    std::string message;
    std::string debug;
    bool has_cause;
  };
  // The debug form quotes the character as a literal, so an apostrophe is escaped there but not in
  // the message.
  const Case cases[] = {
      {IndexExpressionError::end(), "unexpected end of input", "End", false},
      {IndexExpressionError::unexpected(U'x', 0), "unexpected `x` at position 0",
       "Unexpected { ch: 'x', pos: 0 }", false},
      {IndexExpressionError::unexpected(U'\u00e9', 12), "unexpected `\xC3\xA9` at position 12",
       "Unexpected { ch: '\xC3\xA9', pos: 12 }", false},
      {IndexExpressionError::unexpected(U'\'', 1), "unexpected `'` at position 1",
       "Unexpected { ch: '\\'', pos: 1 }", false},
      {IndexExpressionError::invalid_id(
           3, IntegerParseError::make(IntegerParseError::Kind::PosOverflow)),
       "invalid identifier at position 3", "InvalidId { pos: 3, cause: PosOverflow }", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    const Error e = c.error.to_error();
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.has_cause(), c.has_cause);
    ASSERT_NE(e.detail<IndexExpressionError>(), nullptr);
    if (c.has_cause) {
      // The integer-parse error is the chain's innermost cause.
      EXPECT_EQ(e.root().message(), "number too large to fit in target type");
      EXPECT_EQ(e.root().category(), ErrorCategory::kInternal);
    } else {
      // The error itself is innermost, and it reads as a syntax error.
      EXPECT_EQ(e.root().category(), ErrorCategory::kSyntax);
    }
  }
  // Wrapped by a caller, the chain's innermost cause is still this error.
  const Error wrapped = Error::wrap(kGenericDomain, 0, "sp_reclaim_storage failed",
                                    IndexExpressionError::unexpected(U'x', 0).to_error());
  EXPECT_TRUE(wrapped.root().is(kIndexExpressionDomain));
  EXPECT_EQ(wrapped.full_message(), "sp_reclaim_storage failed: unexpected `x` at position 0");
}

TEST(IndexExpressionTest, PredicateIndexFragment) {
  struct Case {
    std::string text;
    std::string want;
    std::optional<ErrorCategory> refused;  // the refusal's category
  };
  // An empty text is no error to read_index_expression but is refused here, as invalid input
  // rather than as a syntax error.
  const Case cases[] = {
      {"x", "could not parse a predicate index expression: unexpected `x` at position 0",
       ErrorCategory::kSyntax},
      {"1f|", "could not parse a predicate index expression: unexpected `|` at position 2",
       ErrorCategory::kSyntax},
      {"", "failed to parse predicate index expression", ErrorCategory::kInvalidInput},
      {"a0&b7", "(a0 & b7)", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = predicate_index_expression(c.text);
    EXPECT_EQ(r ? r->to_text() : r.error().message(), c.want) << c.text;
    ASSERT_EQ(r.has_value(), !c.refused) << c.text;
    if (!r) {
      // The reader's message is copied into this error's text instead of being chained as a cause,
      // so the domain is the predicate index's own.
      EXPECT_FALSE(r.error().has_cause());
      EXPECT_TRUE(r.error().is(kPredicateIndexDomain)) << c.text;
      EXPECT_EQ(r.error().category(), *c.refused) << c.text;
    }
  }
}

// Texts far deeper and longer than any stack allows for a recursive reader or release.
TEST(IndexExpressionTest, DeepAndLongTexts) {
  // The parentheses collapse to a lone 1f, so this text strains the reading but leaves a tiny
  // tree. The chain further down is what builds a deep one.
  const size_t n = 200000;
  std::string deep = std::string(n, '(') + "1f" + std::string(n, ')');
  auto r = read_index_expression(deep);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->to_text(), "1f");
  auto unclosed = read_index_expression(std::string(n, '(') + "1f");
  ASSERT_FALSE(unclosed);
  EXPECT_EQ(unclosed.error().message(), "unexpected end of input");
  std::string chain = "1";
  // Builds 1|3&2|3&2 and so on. As & binds tighter, the pairs 3&2 become operands in a chain of
  // 100000 unions that leans left, so the root is a Union.
  for (size_t i = 0; i < n; ++i) chain += i % 2 ? "&2" : "|3";
  auto c = read_index_expression(chain);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->kind, IndexExpression::Kind::Union);
}

}  // namespace
}  // namespace oskel::value
