/*
 * Splits expression text into a flat vector of tokens and supplies the character tests, keyword
 * lookup and debug output that go with it. tokenize skips whitespace, then lets the first
 * character of each token choose a branch: number, string literal, word or punctuation. Words pass
 * through keyword_kind, and punctuation goes through a table built at compile time. Two counters
 * advance together: a byte offset that cuts the spans and a character count that gives the
 * reported positions. Spans are cut from the caller's view without copying the text here, and the
 * first error ends the scan without returning any tokens.
 */
#include "oskel/value/expr/tokenizer.h"

#include <array>
#include <cstring>

#include "expr/unicode_classes.h"
#include "expr/utf8.h"

namespace oskel::expr {

namespace {

// Indexed by the numeric value of TokenKind, so the entries must stay in enumerator order. A
// missing entry would not stop compilation; it would leave an empty name at the end.
constexpr std::string_view kKindNames[kTokenKindCount] = {
    "Identifier",  "Str",         "Num",
    "Percent",     "Caret",       "LessThan",
    "LessOrEqual", "GreaterThan", "GreaterOrEqual",
    "Equal",       "NotEqual",    "And",
    "Or",          "Not",         "In",
    "Like",        "Comma",       "Dot",
    "LParen",      "RParen",      "Plus",
    "Minus",       "Asterisk",    "ForwardSlash",
    "LBracket",    "RBracket",    "True",
    "False",       "Null",        "LBrace",
    "RBrace",      "Colon",       "Explain",
    "Select",      "As",          "From",
    "Where",       "Bar",         "If",
    "Then",        "Else",        "Let",
    "For",         "Group",       "By",
    "Having",      "Order",       "Asc",
    "Desc",        "Limit",       "Distinct",
    "Lateral",     "Delete",      "Exec",
    "Analyze",
};

using Keyword = KeywordEntry;

// The 30 reserved words. Looked up by exact bytes, so keywords are lower case only.
constexpr Keyword kKeywords[] = {
    {"and", TokenKind::And},         {"or", TokenKind::Or},
    {"not", TokenKind::Not},         {"in", TokenKind::In},
    {"like", TokenKind::Like},       {"true", TokenKind::True},
    {"false", TokenKind::False},     {"null", TokenKind::Null},
    {"explain", TokenKind::Explain}, {"select", TokenKind::Select},
    {"as", TokenKind::As},           {"from", TokenKind::From},
    {"where", TokenKind::Where},     {"if", TokenKind::If},
    {"then", TokenKind::Then},       {"else", TokenKind::Else},
    {"let", TokenKind::Let},         {"for", TokenKind::For},
    {"group", TokenKind::Group},     {"by", TokenKind::By},
    {"having", TokenKind::Having},   {"order", TokenKind::Order},
    {"asc", TokenKind::Asc},         {"desc", TokenKind::Desc},
    {"limit", TokenKind::Limit},     {"distinct", TokenKind::Distinct},
    {"lateral", TokenKind::Lateral}, {"delete", TokenKind::Delete},
    {"exec", TokenKind::Exec},       {"analyze", TokenKind::Analyze},
};

// Marks a byte that is no punctuation. It shares the uint8_t range with the kinds stored in the
// table, so no punctuation kind may have the value 255.
constexpr uint8_t kNotPunct = 255;

// Punctuation kinds by ASCII code; kNotPunct for every other byte. Built at compile time, so it
// is shared read-only by every thread without any initialisation step.
constexpr std::array<uint8_t, 128> make_punctuation_table() {
  std::array<uint8_t, 128> t{};
  // The array starts out zeroed, and zero is itself a valid kind value, so every entry is
  // overwritten with the marker before the real kinds go in.
  for (auto& e : t) e = kNotPunct;
  auto set = [&t](char c, TokenKind k) {
    t[static_cast<unsigned char>(c)] = static_cast<uint8_t>(k);
  };
  set('%', TokenKind::Percent);
  set('^', TokenKind::Caret);
  set('<', TokenKind::LessThan);
  set('=', TokenKind::Equal);
  set('>', TokenKind::GreaterThan);
  set('(', TokenKind::LParen);
  set(')', TokenKind::RParen);
  set('*', TokenKind::Asterisk);
  set('+', TokenKind::Plus);
  set(',', TokenKind::Comma);
  set('-', TokenKind::Minus);
  set('.', TokenKind::Dot);
  set('/', TokenKind::ForwardSlash);
  set('[', TokenKind::LBracket);
  set(']', TokenKind::RBracket);
  set('{', TokenKind::LBrace);
  set('|', TokenKind::Bar);
  set('}', TokenKind::RBrace);
  set(':', TokenKind::Colon);
  return t;
}

constexpr std::array<uint8_t, 128> kPunctuation = make_punctuation_table();

// The range test has to come first because it guards the index into the 128-entry table.
bool is_punctuation_char(char32_t c) { return c < 128 && kPunctuation[c] != kNotPunct; }

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

}  // namespace

// A value beyond the name table yields "?" instead of an out-of-range read.
std::string_view token_kind_name(TokenKind kind) {
  auto i = static_cast<size_t>(kind);
  return i < std::size(kKindNames) ? kKindNames[i] : std::string_view("?");
}

void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    auto [c, n] = detail::decode_utf8(text, i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
          detail::append_unicode_escape(out, c);
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
}

std::string token_debug(const Token& token) {
  std::string out = "Token { span: ";
  append_debug_quoted(out, token.span);
  out += ", pos: ";
  out += std::to_string(token.pos);
  out += ", kind: ";
  out += token_kind_name(token.kind);
  out += " }";
  return out;
}

std::span<const KeywordEntry> keyword_table() { return kKeywords; }

// Leaves `kind` untouched when it returns false, so the caller has to set a kind itself in that
// case.
bool keyword_kind(std::string_view word, TokenKind& kind) {
  // The shortest keywords have two bytes ("or", "in") and the longest, "distinct" and its like,
  // have eight. These bounds must be widened if a keyword outside them is added, or it would never
  // be found.
  if (word.size() < 2 || word.size() > 8) return false;
  for (const Keyword& k : kKeywords) {
    if (k.text.size() == word.size() && k.text[0] == word[0] && k.text == word) {
      kind = k.kind;
      return true;
    }
  }
  return false;
}

// The tokenizer's whitespace loop repeats the ASCII part of this test inline, so a change to the
// ASCII set has to be made in both places.
bool is_whitespace_char(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// Digits are left out, which keeps words and numbers apart by their first character alone.
bool is_identifier_start(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '@' || c == '_';
  }
  return detail::is_unicode_alphabetic(c);
}

bool is_identifier_continue(char32_t c) {
  if (c < 0x80) return is_identifier_start(c) || is_ascii_digit(c);
  return detail::is_unicode_alphabetic(c) || detail::is_unicode_numeric(c);
}

// True only for a name that tokenize would read as one Identifier token. Reserved words are
// refused, so "select" fails while "Select" passes, because the lookup is case-sensitive. An empty
// name fails too.
bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  size_t i = 0;
  auto [first, n] = detail::decode_utf8(name, i);
  if (!is_identifier_start(first)) return false;
  i += n;
  while (i < name.size()) {
    auto [c, m] = detail::decode_utf8(name, i);
    if (!is_identifier_continue(c)) return false;
    i += m;
  }
  TokenKind k;
  return !keyword_kind(name, k);
}

// Returns the tokens in text order with no end marker; empty or all-whitespace text gives an empty
// vector. Positions count characters, not bytes: in `'é' = b` the equals sign has position 4
// although it sits at byte 5.
Result<std::vector<Token>, ParseError> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  // A guess of one token per three bytes to limit reallocation; the vector still grows when tokens
  // are denser.
  tokens.reserve(text.size() / 3 + 1);
  size_t at = 0;       // bytes consumed
  uint64_t chars = 0;  // characters consumed
  const size_t size = text.size();

  while (true) {
    // Whitespace.
    while (at < size) {
      unsigned char b = static_cast<unsigned char>(text[at]);
      if (b < 0x80) {
        if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
          ++at;
          ++chars;
          continue;
        }
        break;
      }
      auto [c, n] = detail::decode_utf8(text, at);
      if (!is_whitespace_char(c)) break;
      at += n;
      ++chars;
    }
    // The only successful exit. Past this point at least one byte remains, which decode_utf8
    // requires.
    if (at >= size) return tokens;

    const size_t start = at;
    const uint64_t start_pos = chars;
    TokenKind kind;
    auto [c, n] = detail::decode_utf8(text, at);

    if (is_ascii_digit(c)) {
      while (at < size && is_ascii_digit(static_cast<unsigned char>(text[at]))) {
        ++at;
        ++chars;
      }
      // The dot joins the number only when a digit follows it. `1.5` is one Num, whereas `1.x`
      // gives Num, Dot and Identifier, and `1.2.3` gives Num `1.2`, Dot and Num `3`.
      if (at + 1 < size && text[at] == '.' &&
          is_ascii_digit(static_cast<unsigned char>(text[at + 1]))) {
        ++at;
        ++chars;
        while (at < size && is_ascii_digit(static_cast<unsigned char>(text[at]))) {
          ++at;
          ++chars;
        }
      }
      // A number must be followed by whitespace, punctuation or the end of the text. `12ab` is
      // refused at the `a`, position 2 when the number starts the text, instead of being split
      // into a number and a word.
      if (at < size) {
        auto [next, m] = detail::decode_utf8(text, at);
        if (!is_whitespace_char(next) && !is_punctuation_char(next)) {
          return fail(ParseError(UnexpectedChar{next, chars, {"digit"}}));
        }
      }
      kind = TokenKind::Num;
    } else if (c == '\'') {
      ++at;
      ++chars;
      while (true) {
        // Reports where the literal opened, not the end of the text where the search for the
        // closing quote gave up.
        if (at >= size) return fail(ParseError(UnterminatedString{start_pos}));
        unsigned char b = static_cast<unsigned char>(text[at]);
        if (b == '\'') {
          // A doubled quote stands for a quote inside the literal and does not end it. The span
          // keeps the outer quotes and the doubling, so `'it''s'` yields a seven-byte span and
          // whoever reads the token has to undo both. `'''` is unterminated, since its last two
          // quotes form a pair.
          if (at + 1 < size && text[at + 1] == '\'') {
            at += 2;
            chars += 2;
            continue;
          }
          ++at;
          ++chars;
          break;
        }
        if (b < 0x80) {
          ++at;
        } else {
          // A literal's bytes become a string value, which is UTF-8 everywhere after this (its
          // JSON form above all), so a byte that starts no well-formed sequence is refused here
          // as it is outside literals: as U+FFFD where it stands.
          auto [d, m] = detail::decode_utf8(text, at);
          // For a non-ASCII byte, length 1 can only mean malformed input. A U+FFFD really written
          // in the text takes three bytes and is accepted.
          if (m == 1) return fail(ParseError(UnexpectedChar{d, chars, {}}));
          at += m;
        }
        ++chars;
      }
      kind = TokenKind::Str;
    } else if (is_identifier_start(c)) {
      at += n;
      ++chars;
      while (at < size) {
        unsigned char b = static_cast<unsigned char>(text[at]);
        if (b < 0x80) {
          if (!is_identifier_continue(b)) break;
          ++at;
        } else {
          auto [d, m] = detail::decode_utf8(text, at);
          if (!is_identifier_continue(d)) break;
          at += m;
        }
        ++chars;
      }
      // The lookup sees the complete word, so `order` becomes a keyword while `order_id` stays an
      // Identifier.
      if (!keyword_kind(text.substr(start, at - start), kind)) kind = TokenKind::Identifier;
    } else if (is_punctuation_char(c)) {
      kind = static_cast<TokenKind>(kPunctuation[c]);
      ++at;
      ++chars;
      if (at < size) {
        char next = text[at];
        if (c == '<' && next == '=') {
          kind = TokenKind::LessOrEqual;
        } else if (c == '<' && next == '>') {
          kind = TokenKind::NotEqual;
        } else if (c == '>' && next == '=') {
          kind = TokenKind::GreaterOrEqual;
        }
        // The kind differs from the table's entry only if one of the two-character operators
        // matched, and only then is the second character consumed. `<>` is one NotEqual token, but
        // `< >` is LessThan followed by GreaterThan.
        if (kind != static_cast<TokenKind>(kPunctuation[c])) {
          ++at;
          ++chars;
        }
      }
    } else {
      // Reached by characters that begin no token, such as `!` or `;`, and by malformed bytes,
      // which arrive here as U+FFFD.
      return fail(ParseError(UnexpectedChar{c, start_pos, {}}));
    }
    tokens.push_back(Token{text.substr(start, at - start), start_pos, kind});
  }
}

}  // namespace oskel::expr
