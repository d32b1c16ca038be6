/*
 * Pins down what the tokenizer makes of a text: the kinds of the tokens, the span and position
 * each one carries, and the exact wording of each error. Two helpers run tokenize and reduce its
 * result to the kinds or to the error message. Each records a test failure when the outcome is of
 * the other sort and then returns something empty, so a table of cases carries on to its next
 * entry.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/value/expr/tokenizer.h"

namespace oskel::expr {
namespace {

using K = TokenKind;

// The check in here matters for cases that expect no tokens: a failed tokenize also gives an empty
// list, which would otherwise compare equal to the wanted one.
std::vector<K> kinds(std::string_view text) {
  auto r = tokenize(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message());
  std::vector<K> out;
  if (r) {
    for (const Token& t : *r) out.push_back(t.kind);
  }
  return out;
}

// The error is read only when there is one; a text that tokenizes is recorded as a failure and
// gives an empty string.
std::string error_of(std::string_view text) {
  auto r = tokenize(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().message();
}

TEST(Tokenizer, KindsOfOperatorsAndNumbers) {
  struct Case {
    std::string_view text;
    std::vector<K> want;
  };
  // Two-character operators need their characters side by side: a<=b holds one operator, a< =b
  // two. There is no => or ==, so those split. A dot belongs to a number only once and only with a
  // digit after it, so 1.5.2 reads as 1.5, a dot and 2, while 1. reads as 1 and a dot. Keywords
  // match in lower case only.
  const Case cases[] = {
      {"a<=b", {K::Identifier, K::LessOrEqual, K::Identifier}},
      {"a<>b", {K::Identifier, K::NotEqual, K::Identifier}},
      {"a>=b", {K::Identifier, K::GreaterOrEqual, K::Identifier}},
      {"a< =b", {K::Identifier, K::LessThan, K::Equal, K::Identifier}},
      {"a=>b", {K::Identifier, K::Equal, K::GreaterThan, K::Identifier}},
      {"a==b", {K::Identifier, K::Equal, K::Equal, K::Identifier}},
      {"1.5", {K::Num}},
      {"1.", {K::Num, K::Dot}},
      {"1..2", {K::Num, K::Dot, K::Dot, K::Num}},
      {"1.5.2", {K::Num, K::Dot, K::Num}},
      {".5", {K::Dot, K::Num}},
      {"'it''s'", {K::Str}},
      {"''", {K::Str}},
      {"''''", {K::Str}},
      {"'a'b", {K::Str, K::Identifier}},
      {"x.y", {K::Identifier, K::Dot, K::Identifier}},
      {"Select AND True", {K::Identifier, K::Identifier, K::Identifier}},
      {"select and true", {K::Select, K::And, K::True}},
      {"@t $x _a1 über x²",
       {K::Identifier, K::Identifier, K::Identifier, K::Identifier, K::Identifier}},
      {" \t  ", {}},
      {"", {}},
      {"%^<>(),-./[]{}|:*+",
       {K::Percent, K::Caret, K::NotEqual, K::LParen, K::RParen, K::Comma, K::Minus, K::Dot,
        K::ForwardSlash, K::LBracket, K::RBracket, K::LBrace, K::RBrace, K::Bar, K::Colon,
        K::Asterisk, K::Plus}},
      {"explain select as from where if then else let for group by having order asc desc limit "
       "distinct lateral delete exec analyze or not in like false null",
       {K::Explain, K::Select, K::As,    K::From,     K::Where,   K::If,     K::Then,
        K::Else,    K::Let,    K::For,   K::Group,    K::By,      K::Having, K::Order,
        K::Asc,     K::Desc,   K::Limit, K::Distinct, K::Lateral, K::Delete, K::Exec,
        K::Analyze, K::Or,     K::Not,   K::In,       K::Like,    K::False,  K::Null}},
      // Unicode whitespace separates tokens.
      {"a\u00a0b\u3000c\u2028d", {K::Identifier, K::Identifier, K::Identifier, K::Identifier}},
  };
  for (const Case& c : cases) EXPECT_EQ(kinds(c.text), c.want) << c.text;
}

TEST(Tokenizer, SpansAndCharacterPositions) {
  // Positions count characters, not bytes: the quoted é fills 0 to 2 and the space 3, so <= stands
  // at 4 although é takes two bytes in UTF-8. Spans keep the source as written, with quotes,
  // doubled quotes and leading zeros.
  auto r = tokenize("'é' <= 007 + 'it''s'");
  ASSERT_TRUE(r.has_value());
  const std::vector<Token> want = {
      {"'é'", 0, K::Str}, {"<=", 4, K::LessOrEqual}, {"007", 7, K::Num},
      {"+", 11, K::Plus}, {"'it''s'", 13, K::Str},
  };
  EXPECT_EQ(*r, want);
}

TEST(Tokenizer, ErrorMessages) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The expected list names a digit when the bad character touches a number and is empty
  // elsewhere. An unterminated string is reported where it opens, so x 'abc gives 2. In 'abc'' the
  // last two quotes read as one escaped quote, which leaves the string open. Quotes, backslashes
  // and control characters are escaped in the message.
  const Case cases[] = {
      {"a#b", "unexpected '#' at pos 1, expected []"},
      {"12x", "unexpected 'x' at pos 2, expected [\"digit\"]"},
      {"'abc", "unterminated string at pos 0"},
      {"'abc''", "unterminated string at pos 0"},
      {"x 'abc", "unterminated string at pos 2"},
      {"1e5", "unexpected 'e' at pos 1, expected [\"digit\"]"},
      {"12abc", "unexpected 'a' at pos 2, expected [\"digit\"]"},
      {"1.5x", "unexpected 'x' at pos 3, expected [\"digit\"]"},
      {"1_000", "unexpected '_' at pos 1, expected [\"digit\"]"},
      {"1'a'", "unexpected '\\'' at pos 1, expected [\"digit\"]"},
      {"²x", "unexpected '²' at pos 0, expected []"},
      {"'é' #", "unexpected '#' at pos 4, expected []"},
      {"a ! b", "unexpected '!' at pos 2, expected []"},
      {"a != b", "unexpected '!' at pos 2, expected []"},
      {"\"a\"", "unexpected '\"' at pos 0, expected []"},
      {"a\x01", "unexpected '\\u{1}' at pos 1, expected []"},
      {"a\\", "unexpected '\\\\' at pos 1, expected []"},
      // Bytes that are not UTF-8 are refused where they stand, never read past.
      {"ab\xff", "unexpected '\xef\xbf\xbd' at pos 2, expected []"},
      {"\xc3", "unexpected '\xef\xbf\xbd' at pos 0, expected []"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

TEST(Tokenizer, InvalidUtf8InsideStringsAndNumbers) {
  // A string literal holds UTF-8 only (its value is written as JSON); a truncated sequence at
  // the very end never reads past.
  EXPECT_EQ(error_of("'\xe2\x82'"), "unexpected '\xef\xbf\xbd' at pos 1, expected []");
  // Here the closing quote is absent too, and the bad bytes are reported ahead of the unterminated
  // string.
  EXPECT_EQ(error_of("'\xe2\x82"), "unexpected '\xef\xbf\xbd' at pos 1, expected []");
  // A bad byte right after a digit still counts as touching a number, so the digit stays in the
  // expected list.
  EXPECT_EQ(error_of("1\xe2"), "unexpected '\xef\xbf\xbd' at pos 1, expected [\"digit\"]");
}

TEST(Tokenizer, IsIdentifier) {
  struct Case {
    std::string_view name;
    bool want;
  };
  // A name must be usable as a single identifier token. The superscript ² may continue a name but
  // not start one, select is refused as a keyword while Select is not, and the empty name is
  // refused.
  const Case cases[] = {
      {"", false},      {"1a", false},  {"a-b", false}, {"select", false}, {"in", false},
      {"Select", true}, {"@mt", true},  {"a1", true},   {"x²", true},      {"²x", false},
      {"$x", true},     {"über", true}, {"a b", false}, {"it's", false},   {"\xff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_identifier(c.name), c.want) << c.name;
}

TEST(Tokenizer, TokenDebugForm) {
  // The span is printed between double quotes, so a double quote inside it is escaped, as the
  // second case shows; single quotes stay as they are.
  EXPECT_EQ(token_debug(Token{")", 7, K::RParen}), "Token { span: \")\", pos: 7, kind: RParen }");
  EXPECT_EQ(token_debug(Token{"'a\"b'", 0, K::Str}),
            "Token { span: \"'a\\\"b'\", pos: 0, kind: Str }");
}

}  // namespace
}  // namespace oskel::expr
