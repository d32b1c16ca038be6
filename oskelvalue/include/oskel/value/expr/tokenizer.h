#pragma once

// Turns expression or query text into tokens with character positions.

#include <span>
#include <string_view>
#include <vector>

#include "oskel/std/error.h"
#include "oskel/value/expr/parse_error.h"
#include "oskel/value/expr/token.h"

namespace oskel::expr {

// The tokens of `text` in order (no end marker), or the first tokenizing error. Tokens borrow
// `text`. Text that is not valid UTF-8 is not refused up front: an invalid byte is read as the
// character U+FFFD and fails as an unexpected character where it stands, inside a string
// literal too.
Result<std::vector<Token>, ParseError> tokenize(std::string_view text);

// True when `name` can be written bare as a member name: it is a non-empty identifier and not a
// keyword.
bool is_identifier(std::string_view name);

// Sets `kind` and returns true when `word` is one of the 30 keywords (exact bytes: keywords are
// lower case only).
bool keyword_kind(std::string_view word, TokenKind& kind);

// One keyword: its spelling and its token kind.
struct KeywordEntry {
  std::string_view text;
  TokenKind kind;
};
// The 30 keywords, in the table's fixed order (the order `sys_keywords` lists them in).
std::span<const KeywordEntry> keyword_table();

// Character classes of the language.
bool is_whitespace_char(char32_t c);
bool is_identifier_start(char32_t c);
bool is_identifier_continue(char32_t c);

}  // namespace oskel::expr
