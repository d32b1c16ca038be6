#include "oskel/json/compact_check.h"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "oskel/json/cpu.h"
#include "oskel/json/grammar_steps.h"
#include "oskel/json/utf8.h"

namespace oskel::json {
namespace {

inline bool is_digit(uint8_t c) { return static_cast<uint8_t>(c - '0') < 10; }

// The byte at p is the first quotation mark, backslash or control byte of a string run. Returns
// 1 when the string ends there (p moves behind the quotation mark), 0 after a well-formed escape
// (p moves behind it), -1 when the walk must give up. `high`: some byte of the string so far is
// 0x80 or above, so its body must be checked as UTF-8 (outside strings such bytes never pass).
inline int string_special(const uint8_t*& p, const uint8_t* body, const uint8_t* e, bool high) {
  const uint8_t c = *p;
  if (c == '"') {
    if (high &&
        validate_utf8({reinterpret_cast<const char*>(body), static_cast<size_t>(p - body)})) {
      return -1;
    }
    ++p;
    return 1;
  }
  if (c == '\\') {
    grammar::Err err = JsonGrammarError::end();
    char32_t ch;
    const uint8_t* r = grammar::parse_escape(p + 1, e, ch, err);
    if (r == nullptr) return -1;
    p = r;
    return 0;
  }
  return -1;  // a control byte
}

// The rest of a string byte by byte from p; `body` is where the string's body began, `high` as
// for string_special (for the bytes before p).
inline const uint8_t* string_rest_bytes(const uint8_t* p, const uint8_t* body, const uint8_t* e,
                                        bool high) {
  for (;;) {
    uint32_t seen = 0;  // the bytes passed, ORed together
    while (p < e && *p != '"' && *p != '\\' && *p >= 0x20) {
      seen |= *p;
      ++p;
    }
    if (p == e) return nullptr;
    high = high || (seen & 0x80) != 0;
    const int r = string_special(p, body, e, high);
    if (r > 0) return p;
    if (r < 0) return nullptr;
  }
}

struct ByteStrings {
  // p: the first byte of the body (behind the opening quotation mark). Returns the position
  // behind the closing quotation mark, or null.
  static const uint8_t* string(const uint8_t* p, const uint8_t*, const uint8_t* e) {
    return string_rest_bytes(p, p, e, false);
  }
};

// Block classification: bit i of `quote` is set when byte i is a quotation mark, of `other` when
// it is a backslash or below 0x20, of `high` when it is 0x80 or above.
struct Sse2Blocks {
  static constexpr int kWidth = 16;
  static inline void classify(const uint8_t* p, uint32_t& quote, uint32_t& other, uint32_t& high) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i c1f = _mm_set1_epi8(0x1F);
    const __m128i ctrl = _mm_cmpeq_epi8(_mm_max_epu8(v, c1f), c1f);
    quote = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
    other = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), ctrl)));
    high = static_cast<uint32_t>(_mm_movemask_epi8(v));
  }
};

struct Avx2Blocks {
  static constexpr int kWidth = 32;
  __attribute__((target("avx2"))) static inline void classify(const uint8_t* p, uint32_t& quote,
                                                              uint32_t& other, uint32_t& high) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i c1f = _mm256_set1_epi8(0x1F);
    const __m256i ctrl = _mm256_cmpeq_epi8(_mm256_max_epu8(v, c1f), c1f);
    quote =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"'))));
    other = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')), ctrl)));
    high = static_cast<uint32_t>(_mm256_movemask_epi8(v));
  }
};

template <class Blocks>
struct BlockStrings {
  static constexpr int W = Blocks::kWidth;

  // As ByteStrings::string; `b` is the start of the document. Near the end of the document the
  // last W bytes of the document are loaded instead and the bits before p shifted away, so no
  // byte outside the document is read.
  static inline const uint8_t* string(const uint8_t* p, const uint8_t* b, const uint8_t* e) {
    const uint8_t* const body = p;
    uint32_t high = 0;  // lane bits of the high bytes passed: any bit means a byte >= 0x80
    for (;;) {
      uint32_t quote;
      uint32_t other;
      uint32_t hi;
      const ptrdiff_t left = e - p;
      if (left >= W) {
        Blocks::classify(p, quote, other, hi);
      } else if (left <= 0) {
        return nullptr;
      } else if (e - b >= W) {
        Blocks::classify(e - W, quote, other, hi);
        const unsigned shift = static_cast<unsigned>(W - left);
        quote >>= shift;
        other >>= shift;
        hi >>= shift;
      } else {
        return string_rest_bytes(p, body, e, high != 0);
      }
      // The usual string: a quotation mark with only plain ASCII before it.
      const uint32_t before_quote = (quote - 1) & ~quote;  // all bits when there is none
      if (((other | hi) & before_quote) == 0 && quote != 0 && high == 0) {
        return p + __builtin_ctz(quote) + 1;
      }
      const uint32_t special = quote | other;
      if (special == 0) {
        high |= hi;
        if (left <= W) return nullptr;
        p += W;
        continue;
      }
      const unsigned i = static_cast<unsigned>(__builtin_ctz(special));
      high |= hi & static_cast<uint32_t>((uint64_t{1} << i) - 1);
      p += i;
      const int r = string_special(p, body, e, high != 0);
      if (r > 0) return p;
      if (r < 0) return nullptr;
    }
  }
};

// A number without exponent; the caller checks the byte behind it.
inline const uint8_t* number(const uint8_t* p, const uint8_t* e) {
  if (*p == '-') {
    ++p;
    if (p == e) return nullptr;
  }
  if (*p == '0') {
    ++p;
    if (p < e && is_digit(*p)) return nullptr;
  } else if (is_digit(*p)) {
    ++p;
    while (p < e && is_digit(*p)) ++p;
  } else {
    return nullptr;
  }
  if (p < e && *p == '.') {
    ++p;
    if (p == e || !is_digit(*p)) return nullptr;
    ++p;
    while (p < e && is_digit(*p)) ++p;
  }
  return p;
}

// Containers open at once that the walk follows; deeper documents go to the full check (whose
// limit is higher).
constexpr unsigned kMaxOpen = 60;

// The walk: one loop over the document, the open containers kept as bits (1 = object).
template <class Strings>
inline bool walk(const uint8_t* const b, const uint8_t* const e) {
  const uint8_t* p = b;
  if (e - p < 2 || *p != '{') return false;
  uint64_t kinds = 0;
  unsigned depth = 0;

open_object:
  if (depth == kMaxOpen) return false;
  kinds = (kinds << 1) | 1;
  ++depth;
  ++p;
  if (p == e) return false;
  if (*p == '}') {
    ++p;
    goto close;
  }
member:
  if (p == e || *p != '"') return false;
  p = Strings::string(p + 1, b, e);
  if (p == nullptr || p == e || *p != ':') return false;
  ++p;
value:
  if (p == e) return false;
  switch (*p) {
    case '"':
      p = Strings::string(p + 1, b, e);
      if (p == nullptr) return false;
      break;
    case '{': goto open_object;
    case '[': goto open_array;
    case 't':
      if (e - p < 4 || std::memcmp(p, "true", 4) != 0) return false;
      p += 4;
      break;
    case 'f':
      if (e - p < 5 || std::memcmp(p, "false", 5) != 0) return false;
      p += 5;
      break;
    case 'n':
      if (e - p < 4 || std::memcmp(p, "null", 4) != 0) return false;
      p += 4;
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
    case '9':
      p = number(p, e);
      if (p == nullptr) return false;
      break;
    default: return false;
  }
after_value:
  if (p == e) return false;
  if (*p == ',') {
    ++p;
    if (kinds & 1) goto member;
    goto value;
  }
  if (*p == '}') {
    if ((kinds & 1) == 0) return false;
    ++p;
    goto close;
  }
  if (*p == ']') {
    if ((kinds & 1) != 0) return false;
    ++p;
    goto close;
  }
  return false;

open_array:
  if (depth == kMaxOpen) return false;
  kinds <<= 1;
  ++depth;
  ++p;
  if (p == e) return false;
  if (*p == ']') {
    ++p;
    goto close;
  }
  goto value;

close:
  kinds >>= 1;
  --depth;
  if (depth == 0) return p == e;
  goto after_value;
}

__attribute__((flatten)) bool walk_bytes(const uint8_t* b, const uint8_t* e) {
  return walk<ByteStrings>(b, e);
}

__attribute__((flatten)) bool walk_sse2(const uint8_t* b, const uint8_t* e) {
  return walk<BlockStrings<Sse2Blocks>>(b, e);
}

__attribute__((target("avx2"), flatten)) bool walk_avx2(const uint8_t* b, const uint8_t* e) {
  return walk<BlockStrings<Avx2Blocks>>(b, e);
}

}  // namespace

bool json_compact_object_certainly_valid(std::string_view document, JsonCompactCheckPath path) {
  const auto* b = reinterpret_cast<const uint8_t*>(document.data());
  const auto* e = b + document.size();
  switch (path) {
    case JsonCompactCheckPath::Bytes: return walk_bytes(b, e);
    case JsonCompactCheckPath::Sse2: return walk_sse2(b, e);
    case JsonCompactCheckPath::Auto:
    case JsonCompactCheckPath::Avx2: break;
  }
  return json_avx2_enabled() ? walk_avx2(b, e) : walk_sse2(b, e);
}

}  // namespace oskel::json
