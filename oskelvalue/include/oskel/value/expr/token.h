#pragma once

// Tokens of the expression language. The query language reads the same tokens, so its keywords
// are reserved words of expressions too.

#include <cstdint>
#include <string>
#include <string_view>

namespace oskel::expr {

// The numeric value of each kind is part of the interface (kinds are compared and stored as
// bytes); the name is also the display text used in parse errors.
enum class TokenKind : uint8_t {
  Identifier = 0,
  Str = 1,
  Num = 2,
  Percent = 3,
  Caret = 4,
  LessThan = 5,
  LessOrEqual = 6,
  GreaterThan = 7,
  GreaterOrEqual = 8,
  Equal = 9,
  NotEqual = 10,
  And = 11,
  Or = 12,
  Not = 13,
  In = 14,
  Like = 15,
  Comma = 16,
  Dot = 17,
  LParen = 18,
  RParen = 19,
  Plus = 20,
  Minus = 21,
  Asterisk = 22,
  ForwardSlash = 23,
  LBracket = 24,
  RBracket = 25,
  True = 26,
  False = 27,
  Null = 28,
  LBrace = 29,
  RBrace = 30,
  Colon = 31,
  Explain = 32,
  Select = 33,
  As = 34,
  From = 35,
  Where = 36,
  Bar = 37,
  If = 38,
  Then = 39,
  Else = 40,
  Let = 41,
  For = 42,
  Group = 43,
  By = 44,
  Having = 45,
  Order = 46,
  Asc = 47,
  Desc = 48,
  Limit = 49,
  Distinct = 50,
  Lateral = 51,
  Delete = 52,
  Exec = 53,
  Analyze = 54,
};

inline constexpr int kTokenKindCount = 55;

// "Identifier", "Str", "RParen", ...
std::string_view token_kind_name(TokenKind kind);

// One token, borrowed from the text it was read from; a token list never outlives its text.
struct Token {
  std::string_view span;  // the exact characters; a string literal keeps its quotes and escapes
  uint64_t pos = 0;       // index of the first character, counted in characters, not bytes
  TokenKind kind = TokenKind::Identifier;

  friend bool operator==(const Token&, const Token&) = default;
};

// `Token { span: ")", pos: 7, kind: RParen }`: the form in which a left-over token is named in
// an error message.
std::string token_debug(const Token& token);

// Writes `text` as a double-quoted debug string (backslash before `"` and `\`, escapes for
// control characters) onto `out`.
void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace oskel::expr
