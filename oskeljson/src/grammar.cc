/*
 * Walks JSON text by the complete grammar, either producing strings and numbers or only checking,
 * and describes the failure when it stops. The pointer steps work on a byte range [p, e): a step
 * returns the position behind what it consumed, or null after filling err. For checking,
 * scan_value picks a step by the first byte and recurses through scan_array and scan_object, while
 * one JsonScanRecord gathers facts about the whole text. For numbers, number_syntax marks the
 * parts and convert_number chooses a representation from them. The string_view functions at the
 * end wrap the steps and hand back the unread rest or the error.
 */
#include "oskel/json/grammar.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "oskel/json/grammar_steps.h"
#include "oskel/json/number_step.h"
#include "oskel/std/hex.h"

namespace oskel::json {

// ---- error -------------------------------------------------------------------------------------

std::string JsonGrammarError::message() const {
  // Several kinds share a text ("invalid character" stands for two of them), so code that must
  // tell them apart needs the kind or debug(). The offending byte is printed as a decimal number:
  // a stray "}" gives "unexpected byte 125".
  switch (kind_) {
    case JsonErrorKind::End: return "unexpected end of input";
    case JsonErrorKind::Unexpected: return "unexpected byte " + std::to_string(byte_);
    case JsonErrorKind::SourceEncoding: return "invalid UTF8";
    case JsonErrorKind::NumberSyntax: return "invalid decimal format";
    case JsonErrorKind::UnicodeLiteralSyntax: return "invalid integer format";
    case JsonErrorKind::UnicodeLiteralRange: return "invalid character";
    case JsonErrorKind::UnicodeSurrogateRange: return "invalid character";
    case JsonErrorKind::Limit: return "depth limit reached";
    case JsonErrorKind::BufferTooSmall:
      return "the buffer is too small (needed " + std::to_string(required_) + " bytes)";
  }
  return "unexpected end of input";
}

std::string JsonGrammarError::debug() const {
  switch (kind_) {
    case JsonErrorKind::End: return "End";
    case JsonErrorKind::Unexpected: return "Unexpected { byte: " + std::to_string(byte_) + " }";
    case JsonErrorKind::SourceEncoding: return "SourceEncoding(" + utf8_.debug() + ")";
    case JsonErrorKind::NumberSyntax: return "NumberSyntax(invalid decimal format)";
    case JsonErrorKind::UnicodeLiteralSyntax: return "UnicodeLiteralSyntax(invalid integer format)";
    case JsonErrorKind::UnicodeLiteralRange: return "UnicodeLiteralRange(invalid character)";
    case JsonErrorKind::UnicodeSurrogateRange: return "UnicodeSurrogateRange(invalid character)";
    case JsonErrorKind::Limit: return "Limit";
    case JsonErrorKind::BufferTooSmall:
      return "BufferTooSmall { required: " + std::to_string(required_) + " }";
  }
  return "End";
}

// The numeric value of the kind becomes the error code, so reordering the enumerators changes the
// codes. A copy of this object goes along as the detail; only an encoding failure also passes on
// the underlying UTF-8 error.
Error JsonGrammarError::to_error() const {
  if (kind_ == JsonErrorKind::SourceEncoding) {
    return Error(kJsonDomain, static_cast<int>(kind_), message(), utf8_error_value(utf8_))
        .with_detail(*this);
  }
  return Error(kJsonDomain, static_cast<int>(kind_), message()).with_detail(*this);
}

// ---- pointer-level steps ---------------------------------------------------------------------

namespace grammar {

// Compares exactly four bytes, so lit must hold at least four. A mismatch is blamed on the first
// byte of the window, not on the byte that differs: both "nul" and "nulx" report "n". Only an
// empty window counts as the end of input.
const uint8_t* scan_literal(const uint8_t* p, const uint8_t* e, const char* lit, Err& err) {
  const size_t n = static_cast<size_t>(e - p);
  if (n >= 4 && std::memcmp(p, lit, 4) == 0) return p + 4;
  if (n == 0) {
    err = JsonGrammarError::end();
    return nullptr;
  }
  err = JsonGrammarError::unexpected(*p);
  return nullptr;
}

// Reads four bytes without a bound, so the caller must have checked that they exist. Digits
// accumulate from the left: "00e9" gives 14, then 14 * 16 + 9 = 233. Four digits cannot exceed
// 0xFFFF, so the narrowing loses nothing. On failure out keeps its old value.
bool hex4(const uint8_t* p, uint16_t& out, Err& err) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const uint8_t c = p[i];
    const int d = hex_digit_value(c);
    if (d < 0) {
      err = JsonGrammarError::unexpected(c);
      return false;
    }
    v = v * 16 + static_cast<uint32_t>(d);
  }
  out = static_cast<uint16_t>(v);
  return true;
}

namespace {
bool four_are_hex(const uint8_t* p) {
  for (int i = 0; i < 4; ++i) {
    const uint8_t c = p[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}
}  // namespace

// p is the byte behind the backslash. On success out holds one whole code point, and a surrogate
// pair is consumed as a single escape; out is not set on failure.
const uint8_t* parse_escape(const uint8_t* p, const uint8_t* e, char32_t& out, Err& err) {
  if (p == e) {
    err = JsonGrammarError::end();
    return nullptr;
  }
  switch (*p) {
    case '"': out = 0x22; return p + 1;
    case '/': out = 0x2F; return p + 1;
    case '\\': out = 0x5C; return p + 1;
    case 'b': out = 0x08; return p + 1;
    case 'f': out = 0x0C; return p + 1;
    case 'n': out = 0x0A; return p + 1;
    case 'r': out = 0x0D; return p + 1;
    case 't': out = 0x09; return p + 1;
    case 'u': break;
    default: err = JsonGrammarError::unexpected(*p); return nullptr;
  }
  ++p;
  if (e - p < 4) {
    err = JsonGrammarError::end();
    return nullptr;
  }
  {
    // The UTF-8 check comes before the digit check, so a non-ASCII sequence among the digits is
    // reported as an encoding error and not as an unexpected byte. Positions in that error count
    // from the first digit. A character cut by the four-byte window, such as "123" followed by the
    // first byte of a two-byte character, is reported as incomplete.
    const auto bad = validate_utf8({reinterpret_cast<const char*>(p), 4});
    if (bad) {
      err = JsonGrammarError::source_encoding(*bad);
      return nullptr;
    }
  }
  uint16_t u;
  if (!hex4(p, u, err)) return nullptr;
  p += 4;
  if (u < 0xD800 || u > 0xDFFF) {
    out = u;
    return p;
  }
  // A surrogate needs a second \u escape right behind it.
  if (e - p < 6 || p[0] != '\\' || p[1] != 'u') {
    err = JsonGrammarError::unicode_literal_range();
    return nullptr;
  }
  {
    const auto bad = validate_utf8({reinterpret_cast<const char*>(p + 2), 4});
    if (bad) {
      err = JsonGrammarError::source_encoding(*bad);
      return nullptr;
    }
  }
  // Bad digits in the second escape are reported as a range error, whereas hex4 would report an
  // unexpected byte. Testing them first also means that hex4 below meets only hexadecimal digits,
  // which is why its result is ignored.
  if (!four_are_hex(p + 2)) {
    err = JsonGrammarError::unicode_literal_range();
    return nullptr;
  }
  uint16_t low;
  hex4(p + 2, low, err);
  if (!(u >= 0xD800 && u <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF)) {
    err = JsonGrammarError::unicode_surrogate_range();
    return nullptr;
  }
  out = 0x10000 + (static_cast<char32_t>(u - 0xD800) * 0x400) + (low - 0xDC00);
  return p + 6;
}

// Offset of the first quotation mark, backslash or byte below 0x20 in [p, e), 16 bytes at a time
// while 16 remain; e when there is none. Sets bit 7 of `seen` when a byte >= 0x80 passed (a block
// counts whole, so a high byte behind the stop may set it too; that only costs a UTF-8 check).
static inline const uint8_t* find_string_special(const uint8_t* p, const uint8_t* e,
                                                 uint32_t& seen) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i bs = _mm_set1_epi8('\\');
  const __m128i c1f = _mm_set1_epi8(0x1F);
  while (e - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // The mask has one bit per lane; any lane with its top bit set must come out as bit 7.
    seen |= static_cast<uint32_t>(_mm_movemask_epi8(v) != 0) << 7;
    // SSE2 has no unsigned byte comparison, so the maximum with 0x1F is compared instead: 0x0A
    // becomes 0x1F and matches, 0x20 stays and does not. A signed comparison would take bytes from
    // 0x80 up for control bytes.
    const __m128i ctrl = _mm_cmpeq_epi8(_mm_max_epu8(v, c1f), c1f);
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bs)), ctrl);
    const uint32_t m = static_cast<uint32_t>(_mm_movemask_epi8(hit));
    // The lowest set bit is the lane with the lowest address, hence the first hit in the text.
    if (m != 0) return p + __builtin_ctz(m);
    p += 16;
  }
  // The last 15 bytes or fewer go one at a time, so no load reaches past e.
  while (p < e && *p != '"' && *p != '\\' && *p >= 0x20) {
    seen |= *p;
    ++p;
  }
  return p;
}

// The string step; ORs the bytes it passed into `seen`.
static inline const uint8_t* skip_string_seen(const uint8_t* p, const uint8_t* e, Err& err,
                                              uint32_t& seen) {
  if (p == e) {
    err = JsonGrammarError::end();
    return nullptr;
  }
  if (*p != '"') {
    err = JsonGrammarError::unexpected(*p);
    return nullptr;
  }
  ++p;
  for (;;) {
    // An escape that parse_escape accepts is pure ASCII, so stepping over it without touching seen
    // hides no high byte. UTF-8 itself is not checked in this step; seen only tells whether such a
    // check is needed.
    p = find_string_special(p, e, seen);
    if (p == e) {
      err = JsonGrammarError::end();
      return nullptr;
    }
    const uint8_t c = *p;
    if (c == '"') return p + 1;
    if (c == '\\') {
      // The character is dropped, but decoding it is what refuses unknown escapes and unpaired
      // surrogates.
      char32_t ch;
      p = parse_escape(p + 1, e, ch, err);
      if (p == nullptr) return nullptr;
      continue;
    }
    err = JsonGrammarError::unexpected(c);
    return nullptr;
  }
}

// For callers that only need the end of the string; whether it held bytes above ASCII is not
// passed on.
const uint8_t* skip_string(const uint8_t* p, const uint8_t* e, Err& err) {
  uint32_t seen = 0;
  return skip_string_seen(p, e, err, seen);
}

// Without an escape the result is made from a view of the input. The first backslash switches to
// an owned string, which then receives unescaped runs and decoded characters in turn. For ab\ncd
// that is "ab", a line feed, then "cd" at the closing quotation mark. After a failure out may hold
// part of the text, so it counts only when the return is not null.
const uint8_t* parse_string(const uint8_t* p, const uint8_t* e, CowText& out, Err& err) {
  if (p == e) {
    err = JsonGrammarError::end();
    return nullptr;
  }
  if (*p != '"') {
    err = JsonGrammarError::unexpected(*p);
    return nullptr;
  }
  ++p;
  // Start of the bytes not yet copied; it must move behind each escape, or the escape's source
  // text would be copied as well.
  const uint8_t* run = p;
  out = CowText(std::string_view());
  bool owned = false;
  for (;;) {
    uint32_t seen = 0;
    p = find_string_special(p, e, seen);
    if (p == e) {
      err = JsonGrammarError::end();
      return nullptr;
    }
    const uint8_t c = *p;
    if (c == '"') {
      const std::string_view tail(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
      if (owned) {
        out.push_str(tail);
      } else {
        out = CowText(tail);
      }
      return p + 1;
    }
    if (c == '\\') {
      const std::string_view lit(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
      if (!owned) {
        out = CowText(std::string());
        out.owned().reserve(static_cast<size_t>(e - run));
        owned = true;
      }
      out.push_str(lit);
      char32_t ch;
      p = parse_escape(p + 1, e, ch, err);
      if (p == nullptr) return nullptr;
      out.push_char(ch);
      run = p;
      continue;
    }
    err = JsonGrammarError::unexpected(c);
    return nullptr;
  }
}

namespace {
inline bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
}  // namespace

// Marks the parts of a number without computing its value. In -12.50e3 the integer part is "12",
// the fraction "50", the exponent 3, and text covers all of it. It stops at the first byte that
// cannot continue the number, so the caller must judge what follows. The shape is complete only
// when the return is not null.
const uint8_t* number_syntax(const uint8_t* p, const uint8_t* e, NumberShape& shape, Err& err) {
  const uint8_t* const begin = p;
  if (p == e) {
    err = JsonGrammarError::end();
    return nullptr;
  }
  shape.negative = false;
  if (*p == '-') {
    shape.negative = true;
    ++p;
    if (p == e) {
      err = JsonGrammarError::end();
      return nullptr;
    }
    if (!is_digit(*p)) {
      err = JsonGrammarError::unexpected(*p);
      return nullptr;
    }
  } else if (!is_digit(*p)) {
    err = JsonGrammarError::unexpected(*p);
    return nullptr;
  }
  shape.int_begin = p;
  if (*p == '0') {
    ++p;
    if (p < e && is_digit(*p)) {
      // A leading zero is blamed on the zero, not on the digit behind it.
      err = JsonGrammarError::unexpected('0');
      return nullptr;
    }
  } else {
    while (p < e && is_digit(*p)) ++p;
  }
  shape.int_end = p;
  // An empty range stands for no fraction, so convert_number can count and loop over it without a
  // special case.
  shape.frac_begin = shape.frac_end = p;
  if (p < e && *p == '.') {
    ++p;
    if (p == e || !is_digit(*p)) {
      // The dot itself is reported, whether the input ends behind it or another byte follows.
      err = JsonGrammarError::unexpected('.');
      return nullptr;
    }
    shape.frac_begin = p;
    while (p < e && is_digit(*p)) ++p;
    shape.frac_end = p;
  }
  shape.has_exponent = false;
  shape.exponent = 0;
  shape.exponent_overflow = false;
  shape.exponent_negative = false;
  if (p < e && (*p == 'e' || *p == 'E')) {
    shape.has_exponent = true;
    ++p;
    bool neg_exp = false;
    if (p == e) {
      err = JsonGrammarError::end();
      return nullptr;
    }
    if (*p == '+' || *p == '-') {
      const uint8_t sign = *p;
      neg_exp = sign == '-';
      ++p;
      if (p < e && (*p == '+' || *p == '-')) {
        err = JsonGrammarError::unexpected(*p);
        return nullptr;
      }
      if (p == e || !is_digit(*p)) {
        err = JsonGrammarError::unexpected(sign);
        return nullptr;
      }
    } else if (!is_digit(*p)) {
      err = JsonGrammarError::end();
      return nullptr;
    }
    // The exponent is kept in a signed 8-bit number; an overflow leaves the number unconverted.
    int32_t x = 0;
    // Digits are subtracted for a negative exponent, so -128 is reached directly (-1, -12, -128)
    // while 128 overflows. After an overflow the loop goes on only to consume the digits, so that
    // text still spans the whole number.
    while (p < e && is_digit(*p)) {
      if (!shape.exponent_overflow) {
        x = x * 10 + (neg_exp ? -(*p - '0') : (*p - '0'));
        if (x > 127 || x < -128) shape.exponent_overflow = true;
      }
      ++p;
    }
    // The 0 stored after an overflow is a placeholder, so exponent_overflow must be tested before
    // the exponent is used. The sign is kept separately because that 0 no longer carries it.
    shape.exponent = static_cast<int8_t>(shape.exponent_overflow ? 0 : x);
    shape.exponent_negative = neg_exp;
  }
  shape.text =
      std::string_view(reinterpret_cast<const char*>(begin), static_cast<size_t>(p - begin));
  return p;
}

// Tries a decimal first, then an unsigned 128-bit integer, and otherwise leaves the number as
// text. The value is a coefficient with a scale: 12.50 becomes 1250 with scale 2, and trailing
// zeros are kept. The shape must come from a successful number_syntax, because the digits are not
// checked again.
JsonNumber convert_number(const NumberShape& s) {
  JsonNumber out;
  out.text = s.text;
  const size_t int_digits = static_cast<size_t>(s.int_end - s.int_begin);
  const size_t frac_digits = static_cast<size_t>(s.frac_end - s.frac_begin);
  // The coefficient of all digits; up to 38 digits always fit 128 bits, more are checked (leading
  // zeros of a fraction add digits, not value).
  u128 c = 0;
  bool fits = true;
  if (int_digits + frac_digits <= 38) {
    for (const uint8_t* q = s.int_begin; q < s.int_end; ++q) c = c * 10 + (*q - '0');
    for (const uint8_t* q = s.frac_begin; q < s.frac_end; ++q) c = c * 10 + (*q - '0');
  } else {
    const auto add_digits = [&c](const uint8_t* q, const uint8_t* end) {
      for (; q < end; ++q) {
        // When this fails c holds a useless partial value; fits is then false, which keeps both
        // decimal branches from reading it.
        if (__builtin_mul_overflow(c, u128{10}, &c) ||
            __builtin_add_overflow(c, static_cast<u128>(*q - '0'), &c)) {
          return false;
        }
      }
      return true;
    };
    // The fraction continues the same coefficient, so the integer digits must be added first.
    fits = add_digits(s.int_begin, s.int_end) && add_digits(s.frac_begin, s.frac_end);
  }
  if (fits && c == 0) {
    // Zero times any power of ten is zero: only the scale is left to check. An exponent too large
    // for the shape leaves no fraction when positive, and no decimal scale when negative.
    int32_t scale;
    if (s.exponent_overflow) {
      scale = s.exponent_negative ? kDecimalMaxScale + 1 : 0;
    } else {
      // 0.00 keeps scale 2 and 0.0e-2 gets scale 3, while 0e5 would be negative and is raised to
      // 0.
      scale = std::max(static_cast<int32_t>(frac_digits) - s.exponent, 0);
    }
    if (scale <= kDecimalMaxScale) {
      out.form = JsonNumber::Form::Decimal;
      // Zero loses its sign here: -0.0 gives the same parts as 0.0.
      out.decimal = JsonDecimalParts{0, static_cast<uint8_t>(scale), false};
      return out;
    }
  } else if (fits && !s.exponent_overflow) {
    // The exponent moves the decimal point: 2.5e-3 has coefficient 25 and scale 1 + 3 = 4. A
    // negative scale is multiplied into the coefficient, as a decimal has no negative scale: 15e2
    // has scale -2 and becomes 1500 with scale 0.
    int32_t scale = static_cast<int32_t>(frac_digits) - s.exponent;
    bool ok = true;
    if (scale < 0) {
      // The power can reach 127, but 10 to the 39th already exceeds 128 bits, so both the missing
      // power and the overflowing product have to be caught. After an overflow c is not read
      // again.
      const auto p10 = pow10_u128(static_cast<unsigned>(-scale));
      if (!p10 || __builtin_mul_overflow(c, *p10, &c)) ok = false;
      scale = 0;
    }
    if (ok && scale <= kDecimalMaxScale && c < kDecimalCoefficientLimit) {
      out.form = JsonNumber::Form::Decimal;
      out.decimal = JsonDecimalParts{c, static_cast<uint8_t>(scale), s.negative};
      return out;
    }
  }
  // Starts again from the text, because c may have been scaled or have overflowed by now.
  if (auto v = parse_unsigned_integer_text(s.text)) {
    out.form = JsonNumber::Form::UInt128;
    out.integer = *v;
    return out;
  }
  out.form = JsonNumber::Form::Text;
  return out;
}

// Records an exponent for a number at any depth, so the flag speaks for the whole text. A kind of
// 255 means that no value has set it yet, and only the first one does; nested and later values
// leave it alone.
const uint8_t* scan_number(JsonScanRecord& rec, const uint8_t* p, const uint8_t* e, Err& err) {
  JsonNumberToken token;
  const uint8_t* r = number_step(p, e, token, err);
  if (r == nullptr) return nullptr;
  if (token.has_exponent()) rec.exponent = 1;
  if (rec.kind == 255) rec.kind = 3;
  return r;
}

const uint8_t* scan_array(JsonScanRecord& rec, const uint8_t* p, const uint8_t* e, uint32_t depth,
                          Err& err) {
  // Set before the elements are scanned, otherwise the first element would claim the kind of the
  // whole text.
  if (rec.kind == 255) rec.kind = 4;
  // The bracket is stepped over unseen, so the caller must have made sure that it is there.
  ++p;  // "["
  p = scan_ws(rec, p, e);
  if (p == e) {
    err = JsonGrammarError::end();
    return nullptr;
  }
  if (*p == ']') return p + 1;
  for (;;) {
    // scan_value skips whitespace on both sides, so the byte at p afterwards must be a comma or
    // the closing bracket. It also refuses the "]" of [1,] as an unexpected byte, since a value
    // has to follow each comma.
    p = scan_value(rec, p, e, depth, err);
    if (p == nullptr) return nullptr;
    if (p == e) {
      err = JsonGrammarError::end();
      return nullptr;
    }
    if (*p == ',') {
      ++p;
      continue;
    }
    if (*p == ']') return p + 1;
    err = JsonGrammarError::unexpected(*p);
    return nullptr;
  }
}

// Expects p at the opening brace and depth already raised by the caller, like scan_array. Member
// names are checked as strings and add to seen_bytes, but they are not compared, so duplicates
// pass.
const uint8_t* scan_object(JsonScanRecord& rec, const uint8_t* p, const uint8_t* e, uint32_t depth,
                           Err& err) {
  if (rec.kind == 255) rec.kind = 5;
  ++p;  // "{"
  p = scan_ws(rec, p, e);
  if (p == e) {
    err = JsonGrammarError::end();
    return nullptr;
  }
  if (*p == '}') return p + 1;
  for (;;) {
    if (*p != '"') {
      err = JsonGrammarError::unexpected(*p);
      return nullptr;
    }
    p = skip_string_seen(p, e, err, rec.seen_bytes);
    if (p == nullptr) return nullptr;
    p = scan_ws(rec, p, e);
    if (p == e) {
      err = JsonGrammarError::end();
      return nullptr;
    }
    if (*p != ':') {
      err = JsonGrammarError::unexpected(*p);
      return nullptr;
    }
    ++p;
    p = scan_value(rec, p, e, depth, err);
    if (p == nullptr) return nullptr;
    if (p == e) {
      err = JsonGrammarError::end();
      return nullptr;
    }
    if (*p == ',') {
      ++p;
      // Unlike in an array, whitespace must be skipped here, since the loop looks at the name's
      // quotation mark directly. The end test guards that read, and {"a":1,} fails there on the
      // "}".
      p = scan_ws(rec, p, e);
      if (p == e) {
        err = JsonGrammarError::end();
        return nullptr;
      }
      continue;
    }
    if (*p == '}') return p + 1;
    err = JsonGrammarError::unexpected(*p);
    return nullptr;
  }
}

// Checks one value and returns the position behind it and the whitespace that follows. The depth
// test bounds the recursion. It applies to values, not brackets: an empty array inside a value at
// the maximum depth passes, while an element in it is one level too deep. The record is meaningful
// only on success, as a literal sets kind before it is checked.
const uint8_t* scan_value(JsonScanRecord& rec, const uint8_t* p, const uint8_t* e, uint32_t depth,
                          Err& err) {
  if (depth > kJsonMaxDepth) {
    err = JsonGrammarError::limit();
    return nullptr;
  }
  // Only leading whitespace leads to a second round.
  for (;;) {
    if (p == e) {
      err = JsonGrammarError::end();
      return nullptr;
    }
    const uint8_t b = *p;
    const uint8_t* r;
    switch (b) {
      case '"':
        r = skip_string_seen(p, e, err, rec.seen_bytes);
        if (r != nullptr && rec.kind == 255) rec.kind = 2;
        break;
      case '[': r = scan_array(rec, p, e, depth + 1, err); break;
      case '{': r = scan_object(rec, p, e, depth + 1, err); break;
      case 'n':
        if (rec.kind == 255) rec.kind = 0;
        r = scan_literal(p, e, "null", err);
        break;
      case 't':
        if (rec.kind == 255) rec.kind = 1;
        r = scan_literal(p, e, "true", err);
        break;
      case 'f':
        if (rec.kind == 255) rec.kind = 1;
        // scan_literal compares four bytes, so the "f" already seen is left out. A lone "f"
        // therefore reports the end of input, while a lone "n" reports the byte "n".
        r = scan_literal(p + 1, e, "alse", err);
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': r = scan_number(rec, p, e, err); break;
      case ' ':
      case '\t':
      case '\n':
      case '\r': p = scan_ws(rec, p, e); continue;  // the value that follows, at the same depth
      default: err = JsonGrammarError::unexpected(b); return nullptr;
    }
    if (r == nullptr) return nullptr;
    return scan_ws(rec, r, e);
  }
}

}  // namespace grammar

// ---- string_view entry points ------------------------------------------------------------------

namespace {
inline const uint8_t* B(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
inline const uint8_t* E(std::string_view s) { return B(s) + s.size(); }
// p must lie within s or at its end, where the rest is empty. The view refers to the same bytes as
// s.
inline std::string_view rest_of(const uint8_t* p, std::string_view s) {
  return s.substr(static_cast<size_t>(p - B(s)));
}
}  // namespace

std::string_view json_grammar_skip_whitespace(std::string_view in) {
  return rest_of(grammar::skip_ws(B(in), E(in)), in);
}

std::string_view json_grammar_scan_whitespace(JsonScanRecord& rec, std::string_view in) {
  return rest_of(grammar::scan_ws(rec, B(in), E(in)), in);
}

// Only the literal's address is passed on, so it must hold at least four bytes. The window may be
// shorter.
JsonResult<std::string_view> json_grammar_scan_literal(std::string_view window,
                                                       std::string_view literal4) {
  grammar::Err err = JsonGrammarError::end();
  const uint8_t* r = grammar::scan_literal(B(window), E(window), literal4.data(), err);
  if (r == nullptr) return std::unexpected(err);
  return rest_of(r, window);
}

// Fewer than four bytes give the end error preset in err; bytes beyond the fourth are ignored.
JsonResult<uint16_t> json_grammar_parse_hex4(std::string_view four) {
  grammar::Err err = JsonGrammarError::end();
  if (four.size() < 4) return std::unexpected(err);
  uint16_t v;
  if (!grammar::hex4(B(four), v, err)) return std::unexpected(err);
  return v;
}

// The input starts behind the backslash, as for the pointer step.
JsonResult<JsonEscape> json_grammar_parse_escape(std::string_view in) {
  grammar::Err err = JsonGrammarError::end();
  char32_t c = 0;
  const uint8_t* r = grammar::parse_escape(B(in), E(in), c, err);
  if (r == nullptr) return std::unexpected(err);
  return JsonEscape{c, rest_of(r, in)};
}

JsonResult<std::string_view> json_grammar_skip_string(std::string_view in) {
  grammar::Err err = JsonGrammarError::end();
  const uint8_t* r = grammar::skip_string(B(in), E(in), err);
  if (r == nullptr) return std::unexpected(err);
  return rest_of(r, in);
}

JsonResult<JsonParsedString> json_grammar_parse_string(std::string_view in) {
  grammar::Err err = JsonGrammarError::end();
  JsonParsedString out;
  const uint8_t* r = grammar::parse_string(B(in), E(in), out.text, err);
  if (r == nullptr) return std::unexpected(err);
  out.rest = rest_of(r, in);
  return out;
}

// Goes through the step and token of number_step.h instead of number_syntax; the token is
// classified only after the step succeeded.
JsonResult<JsonParsedNumber> json_grammar_parse_number(std::string_view in) {
  auto step = json_number_step(in);
  if (!step) return std::unexpected(step.error());
  return JsonParsedNumber{step->token.classify(), step->rest};
}

JsonResult<std::string_view> json_grammar_scan_number(JsonScanRecord& rec, std::string_view in) {
  grammar::Err err = JsonGrammarError::end();
  const uint8_t* r = grammar::scan_number(rec, B(in), E(in), err);
  if (r == nullptr) return std::unexpected(err);
  return rest_of(r, in);
}

// The caller picks the starting depth. Bytes behind the value are no error: they come back as the
// rest, so a caller wanting a single value must check that it is empty.
JsonResult<std::string_view> json_grammar_scan_value(JsonScanRecord& rec, std::string_view in,
                                                     uint32_t depth) {
  grammar::Err err = JsonGrammarError::end();
  const uint8_t* r = grammar::scan_value(rec, B(in), E(in), depth, err);
  if (r == nullptr) return std::unexpected(err);
  return rest_of(r, in);
}

// Tests the bracket that the pointer step takes for granted. The depth given is that of the
// elements; the array itself is not measured against the limit.
JsonResult<std::string_view> json_grammar_scan_array(JsonScanRecord& rec, std::string_view in,
                                                     uint32_t depth) {
  grammar::Err err = JsonGrammarError::end();
  if (in.empty()) return std::unexpected(err);
  if (in[0] != '[') return std::unexpected(JsonGrammarError::unexpected(B(in)[0]));
  const uint8_t* r = grammar::scan_array(rec, B(in), E(in), depth, err);
  if (r == nullptr) return std::unexpected(err);
  return rest_of(r, in);
}

// The opening brace is tested here for the same reason, and depth counts for the member values.
JsonResult<std::string_view> json_grammar_scan_object(JsonScanRecord& rec, std::string_view in,
                                                      uint32_t depth) {
  grammar::Err err = JsonGrammarError::end();
  if (in.empty()) return std::unexpected(err);
  if (in[0] != '{') return std::unexpected(JsonGrammarError::unexpected(B(in)[0]));
  const uint8_t* r = grammar::scan_object(rec, B(in), E(in), depth, err);
  if (r == nullptr) return std::unexpected(err);
  return rest_of(r, in);
}

}  // namespace oskel::json
