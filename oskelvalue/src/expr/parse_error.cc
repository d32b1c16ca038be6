/*
 * Produces the text of parse errors: a readable sentence and a struct-like dump for debugging,
 * both chosen by the error's kind and built from the same stored fields. Both rely on the quoting
 * helpers defined first, and conversion to the general Error type reuses the readable sentence.
 */
#include "oskel/value/expr/parse_error.h"

#include "expr/utf8.h"
#include "oskel/value/expr/token.h"

namespace oskel::expr {

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    append_debug_quoted(out, items[i]);
  }
  out += "]";
  return out;
}

// Control characters with no short escape, below 0x20 or from 0x7F to 0x9F, become unicode
// escapes; the rest is written as UTF-8. For example, 0x07 is escaped while 0xE9 is written as the
// character itself.
std::string debug_char(char32_t ch) {
  std::string out = "'";
  switch (ch) {
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case 0: out += "\\0"; break;
    default:
      if (ch < 0x20 || (ch >= 0x7F && ch < 0xA0)) {
        detail::append_unicode_escape(out, ch);
      } else {
        detail::append_utf8(out, ch);
      }
  }
  out += "'";
  return out;
}

// Hands out the stored list so that callers can extend it, or null for the kinds that carry none,
// so the result has to be tested before use.
std::vector<std::string>* ParseError::expected() {
  switch (kind_) {
    case Kind::UnexpectedChar:
    case Kind::UnexpectedEnd:
    case Kind::UnexpectedToken: return &expected_;
    default: return nullptr;
  }
}

const std::vector<std::string>* ParseError::expected() const {
  // Casting const away changes no state here, since the other overload just returns an address.
  return const_cast<ParseError*>(this)->expected();
}

std::string ParseError::message() const {
  switch (kind_) {
    case Kind::UnexpectedChar:
      return "unexpected " + debug_char(ch_) + " at pos " + std::to_string(pos_) + ", expected " +
             debug_list(expected_);
    case Kind::UnterminatedString: return "unterminated string at pos " + std::to_string(pos_);
    case Kind::UnexpectedEnd: return "unexpected end of input, expected " + debug_list(expected_);
    case Kind::UnexpectedToken:
      return "unexpected token " + description_ + " at pos " + std::to_string(pos_) +
             ", expected " + debug_list(expected_);
    case Kind::MaximumDepth: break;
  }
  return "maximum expression complexity reached";
}

std::string ParseError::debug() const {
  switch (kind_) {
    case Kind::UnexpectedChar:
      return "UnexpectedChar { ch: " + debug_char(ch_) + ", pos: " + std::to_string(pos_) +
             ", expected: " + debug_list(expected_) + " }";
    case Kind::UnterminatedString:
      return "UnterminatedString { start: " + std::to_string(pos_) + " }";
    case Kind::UnexpectedEnd: return "UnexpectedEnd { expected: " + debug_list(expected_) + " }";
    case Kind::UnexpectedToken: {
      std::string d;
      append_debug_quoted(d, description_);
      return "UnexpectedToken { description: " + d + ", pos: " + std::to_string(pos_) +
             ", len: " + std::to_string(len_) + ", expected: " + debug_list(expected_) + " }";
    }
    case Kind::MaximumDepth: break;
  }
  return "MaximumDepth";
}

// The numeric value of the kind becomes the error code, so reordering the kinds would change the
// codes that callers see.
Error ParseError::to_error() const {
  return Error(kParseErrorDomain, static_cast<int>(kind_), message()).with_detail(*this);
}

}  // namespace oskel::expr
