#include "oskel/value/index/index_expression.h"

#include "oskel/value/value/utf8.h"

namespace oskel::value {

namespace {

int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

}  // namespace

std::string IndexExpressionError::message() const {
  switch (kind) {
    case Kind::EndOfInput: return "unexpected end of input";
    case Kind::UnexpectedChar: {
      char buf[4];
      size_t n = encode_utf8(character, buf);
      return "unexpected `" + std::string(buf, n) + "` at position " + std::to_string(position);
    }
    case Kind::InvalidNumber: return "invalid identifier at position " + std::to_string(position);
  }
  return "";
}

IndexExpressionResult<char32_t> index_expression_next_char(IndexExpressionCursor& c) {
  if (c.pos >= c.end) return std::unexpected(IndexExpressionError{});
  const auto* p = reinterpret_cast<const unsigned char*>(c.text.data());
  unsigned char b = p[c.pos];
  size_t n = 1;
  char32_t cp = 0xFFFD;
  if (b < 0x80) {
    cp = b;
  } else {
    size_t want = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (want != 0 && c.end - c.pos >= want &&
        is_valid_utf8(std::string_view(c.text.data() + c.pos, want))) {
      cp = want == 2 ? (b & 0x1F) : want == 3 ? (b & 0x0F) : (b & 0x07);
      for (size_t i = 1; i < want; ++i) cp = (cp << 6) | (p[c.pos + i] & 0x3F);
      n = want;
    }
  }
  c.pos += n;
  ++c.consumed;
  return cp;
}

IndexExpressionResult<HexTerm> index_expression_hex_term(IndexExpressionCursor cursor) {
  size_t first_position = cursor.consumed;
  IndexExpressionCursor probe = cursor;
  auto ch = index_expression_next_char(probe);
  if (!ch) return std::unexpected(ch.error());
  if (hex_value(*ch) < 0) {
    IndexExpressionError e;
    e.kind = IndexExpressionError::Kind::UnexpectedChar;
    e.character = *ch;
    e.position = first_position;
    return std::unexpected(e);
  }
  u128 value = 0;
  bool overflow = false;
  for (;;) {
    IndexExpressionCursor next = cursor;
    auto c = index_expression_next_char(next);
    if (!c) break;
    int d = hex_value(*c);
    if (d < 0) break;
    if ((value >> 124) != 0) overflow = true;
    value = (value << 4) | static_cast<u128>(d);
    cursor = next;
  }
  if (overflow) {
    IndexExpressionError e;
    e.kind = IndexExpressionError::Kind::InvalidNumber;
    e.number = IndexExpressionError::NumberKind::Overflow;
    e.position = first_position;
    return std::unexpected(e);
  }
  return HexTerm{value, cursor};
}

IndexExpressionResult<IndexExpressionCursor> index_expression_expect_end(
    IndexExpressionCursor cursor) {
  IndexExpressionCursor probe = cursor;
  size_t position = cursor.consumed;
  auto c = index_expression_next_char(probe);
  if (!c) return cursor;
  IndexExpressionError e;
  e.kind = IndexExpressionError::Kind::UnexpectedChar;
  e.character = *c;
  e.position = position;
  return std::unexpected(e);
}

}  // namespace oskel::value
