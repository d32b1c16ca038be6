#include "oskel/icu/text_matching.h"

#include <emmintrin.h>
#include <string.h>

#include <bit>
#include <cstdint>
#include <cstring>

#include "utf8_steps.h"

namespace oskel::icu {

namespace {

using detail::decode_at;
using detail::previous_start;
using uc = unsigned char;

constexpr size_t npos = static_cast<size_t>(-1);

const uc* bytes(std::string_view s) { return reinterpret_cast<const uc*>(s.data()); }

inline uc ascii_fold(uc b) { return (b >= 'A' && b <= 'Z') ? static_cast<uc>(b + 32) : b; }
inline bool is_ascii_letter(uc b) { return ascii_fold(b) >= 'a' && ascii_fold(b) <= 'z'; }

// End of the text's characters matched by the whole pattern from the start, or null.
const uc* match_prefix(const uc* t, const uc* te, const uc* p, const uc* pe) {
  while (p < pe) {
    if (t == te) return nullptr;
    uc a = *t, b = *p;
    if ((a | b) < 0x80) {
      if (ascii_fold(a) != ascii_fold(b)) return nullptr;
      ++t;
      ++p;
      continue;
    }
    detail::Decoded x = decode_at(t, te), y = decode_at(p, pe);
    if (!char_eq_ci(x.cp, y.cp)) return nullptr;
    t += x.len;
    p += y.len;
  }
  return t;
}

size_t next_char_len(const uc* t, const uc* te) { return *t < 0x80 ? 1 : decode_at(t, te).len; }

uint64_t load64(const uc* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

bool all_ascii(const uc* p, size_t n) {
  uint64_t acc = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) acc |= load64(p + i);
  for (; i < n; ++i) acc |= p[i];
  return (acc & 0x8080808080808080ULL) == 0;
}

// Continuation bytes (10xxxxxx) among n bytes: 16 at a time (as signed bytes they are the ones
// below -64), then 8 at a time, then one by one.
size_t continuation_bytes(const uc* p, size_t n) {
  size_t count = 0, i = 0;
  const __m128i limit = _mm_set1_epi8(-64);
  for (; i + 16 <= n; i += 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    count += static_cast<size_t>(
        std::popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(b, limit)))));
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t w = load64(p + i);
    count += static_cast<size_t>(std::popcount(w & ~(w << 1) & 0x8080808080808080ULL));
  }
  for (; i < n; ++i) count += detail::is_continuation(p[i]) ? 1 : 0;
  return count;
}

size_t chars_before(const uc* p, size_t offset) { return offset - continuation_bytes(p, offset); }

// What the byte-level search may rely on. Only two non-ASCII code points fold to ASCII letters:
// the Kelvin sign (to 'k') and the long s (to 's'). So an ASCII pattern without k or s can only
// match ASCII characters, and its matches are found among the raw bytes of any UTF-8 text (ASCII
// bytes never occur inside a multi-byte sequence); with a k or an s the text must be ASCII too.
struct PatternShape {
  bool ascii = true;
  bool has_k_or_s = false;
};

PatternShape shape_of(std::string_view pattern) {
  PatternShape s;
  for (uc b : pattern) {
    if (b >= 0x80) {
      s.ascii = false;
      break;
    }
    uc f = ascii_fold(b);
    s.has_k_or_s = s.has_k_or_s || f == 'k' || f == 's';
  }
  return s;
}

// How a search runs: on raw bytes (an ASCII pattern without k or s, or any ASCII pattern in an
// ASCII text), on candidates of the first character checked by the character walk (an ASCII
// pattern with k or s in a non-ASCII text), or by the character walk at every position.
enum class SearchPath { Bytes, FirstCharacter, Walk };

SearchPath search_path(const PatternShape& shape, std::string_view text) {
  if (!shape.ascii) return SearchPath::Walk;
  if (!shape.has_k_or_s || all_ascii(bytes(text), text.size())) return SearchPath::Bytes;
  return SearchPath::FirstCharacter;
}

bool ascii_eq_ci(const uc* a, const uc* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (ascii_fold(a[i]) != ascii_fold(b[i])) return false;
  }
  return true;
}

// First byte offset >= from at which the ASCII pattern (m >= 1 bytes) matches ignoring ASCII case.
// Sixteen positions at a time: a candidate must match the pattern's first and last byte (a letter
// compared with its case bit set, so 'A' and 'a' both hit 'a' and nothing else does); the
// candidates are then checked byte by byte.
size_t ascii_find_ci(const uc* h, size_t n, const uc* p, size_t m, size_t from) {
  if (m > n || from > n - m) return npos;
  const uc first = p[0], last = p[m - 1];
  const uc first_mask = is_ascii_letter(first) ? 0x20 : 0,
           last_mask = is_ascii_letter(last) ? 0x20 : 0;
  const uc first_want = first | first_mask, last_want = last | last_mask;
  const __m128i fm = _mm_set1_epi8(static_cast<char>(first_mask));
  const __m128i fw = _mm_set1_epi8(static_cast<char>(first_want));
  const __m128i lm = _mm_set1_epi8(static_cast<char>(last_mask));
  const __m128i lw = _mm_set1_epi8(static_cast<char>(last_want));
  size_t i = from;
  const size_t last_start = n - m;  // greatest start offset
  while (i + 16 <= last_start + 1) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + m - 1));
    __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, fm), fw),
                                _mm_cmpeq_epi8(_mm_or_si128(b, lm), lw));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    while (mask != 0) {
      size_t at = i + static_cast<size_t>(std::countr_zero(mask));
      if (m <= 2 || ascii_eq_ci(h + at + 1, p + 1, m - 2)) return at;
      mask &= mask - 1;
    }
    i += 16;
  }
  for (; i <= last_start; ++i) {
    if ((h[i] | first_mask) == first_want && ascii_eq_ci(h + i, p, m)) return i;
  }
  return npos;
}

// Last byte offset at which the ASCII pattern matches ignoring ASCII case.
size_t ascii_rfind_ci(const uc* h, size_t n, const uc* p, size_t m) {
  if (m > n) return npos;
  const uc first_fold = ascii_fold(p[0]);
  for (size_t i = n - m + 1; i-- > 0;) {
    if (ascii_fold(h[i]) == first_fold && ascii_eq_ci(h + i + 1, p + 1, m - 1)) return i;
  }
  return npos;
}

// First offset >= from at which the ASCII pattern (m >= 1 bytes) matches a UTF-8 text by the
// character walk, trying only offsets whose byte can start a match of the first character: the
// character in either case, and for k or s the lead byte of the Kelvin sign (E2) or of the long
// s (C5). Sets *end to the end of the match.
size_t first_character_find(const uc* t, size_t n, const uc* p, size_t m, size_t from,
                            const uc** end) {
  const uc first = ascii_fold(p[0]);
  const uc other = is_ascii_letter(first) ? static_cast<uc>(first - 32) : first;
  const uc lead = first == 'k' ? 0xE2 : first == 's' ? 0xC5 : first;
  const __m128i v1 = _mm_set1_epi8(static_cast<char>(first));
  const __m128i v2 = _mm_set1_epi8(static_cast<char>(other));
  const __m128i v3 = _mm_set1_epi8(static_cast<char>(lead));
  const uc* te = t + n;
  size_t i = from;
  for (; i + 16 <= n; i += 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, v1), _mm_cmpeq_epi8(b, v2)),
                               _mm_cmpeq_epi8(b, v3));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    while (mask != 0) {
      size_t at = i + static_cast<size_t>(std::countr_zero(mask));
      if ((*end = match_prefix(t + at, te, p, p + m)) != nullptr) return at;
      mask &= mask - 1;
    }
  }
  for (; i < n; ++i) {
    uc b = t[i];
    if ((b == first || b == other || b == lead) &&
        (*end = match_prefix(t + i, te, p, p + m)) != nullptr) {
      return i;
    }
  }
  return npos;
}

}  // namespace

bool starts_with_ci(std::string_view text, std::string_view pattern) {
  // The end of an empty match in an empty text may be a null pointer, which is no answer.
  if (pattern.empty()) return true;
  return match_prefix(bytes(text), bytes(text) + text.size(), bytes(pattern),
                      bytes(pattern) + pattern.size()) != nullptr;
}

bool ends_with_ci(std::string_view text, std::string_view pattern) {
  const uc *tb = bytes(text), *t = tb + text.size();
  const uc *pb = bytes(pattern), *p = pb + pattern.size();
  while (p > pb) {
    if (t == tb) return false;
    uc a = t[-1], b = p[-1];
    if ((a | b) < 0x80) {
      if (ascii_fold(a) != ascii_fold(b)) return false;
      --t;
      --p;
      continue;
    }
    const uc* ts = previous_start(tb, t);
    const uc* ps = previous_start(pb, p);
    if (!char_eq_ci(decode_at(ts, t).cp, decode_at(ps, p).cp)) return false;
    t = ts;
    p = ps;
  }
  return true;
}

bool text_eq_ci(std::string_view a, std::string_view b) {
  const uc *x = bytes(a), *xe = x + a.size();
  const uc *y = bytes(b), *ye = y + b.size();
  while (x < xe && y < ye) {
    if ((*x | *y) < 0x80) {
      if (ascii_fold(*x) != ascii_fold(*y)) return false;
      ++x;
      ++y;
      continue;
    }
    detail::Decoded c = decode_at(x, xe), d = decode_at(y, ye);
    if (!char_eq_ci(c.cp, d.cp)) return false;
    x += c.len;
    y += d.len;
  }
  return x == xe && y == ye;
}

namespace {

// Byte offset of the first match of a non-empty pattern, or npos.
size_t find_ci_offset(std::string_view text, std::string_view pattern) {
  const uc *t = bytes(text), *te = t + text.size();
  const uc *p = bytes(pattern), *pe = p + pattern.size();
  SearchPath path = search_path(shape_of(pattern), text);
  if (path == SearchPath::Bytes) return ascii_find_ci(t, text.size(), p, pattern.size(), 0);
  if (path == SearchPath::FirstCharacter) {
    const uc* end = nullptr;
    return first_character_find(t, text.size(), p, pattern.size(), 0, &end);
  }
  for (const uc* s = t; s < te; s += next_char_len(s, te)) {
    if (match_prefix(s, te, p, pe) != nullptr) return static_cast<size_t>(s - t);
  }
  return npos;
}

}  // namespace

std::optional<size_t> find_ci(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return 0;
  size_t at = find_ci_offset(text, pattern);
  if (at == npos) return std::nullopt;
  return chars_before(bytes(text), at);
}

bool text_contains_ci(std::string_view text, std::string_view pattern) {
  return pattern.empty() || find_ci_offset(text, pattern) != npos;
}

std::optional<size_t> rfind_ci(std::string_view text, std::string_view pattern) {
  const uc *t = bytes(text), *te = t + text.size();
  if (pattern.empty()) return char_count(text);
  const uc *p = bytes(pattern), *pe = p + pattern.size();
  SearchPath path = search_path(shape_of(pattern), text);
  if (path == SearchPath::Bytes) {
    size_t at = ascii_rfind_ci(t, text.size(), p, pattern.size());
    if (at == npos) return std::nullopt;
    return chars_before(t, at);
  }
  if (path == SearchPath::FirstCharacter) {
    // The last of the (possibly overlapping) matches, found from the left.
    size_t last = npos;
    const uc* end = nullptr;
    for (size_t from = 0;;) {
      size_t at = first_character_find(t, text.size(), p, pattern.size(), from, &end);
      if (at == npos) break;
      last = at;
      from = at + 1;
    }
    if (last == npos) return std::nullopt;
    return chars_before(t, last);
  }
  size_t index = char_count(text);
  for (const uc* s = te; s > t;) {
    s = previous_start(t, s);
    --index;
    if (match_prefix(s, te, p, pe) != nullptr) return index;
  }
  return std::nullopt;
}

std::string replace_text_ci(std::string_view text, std::string_view pattern,
                            std::string_view replacement) {
  std::string out;
  const uc *t = bytes(text), *te = t + text.size();
  if (pattern.empty()) {
    out.reserve(text.size() + (text.size() + 1) * replacement.size());
    out.append(replacement);
    for (const uc* s = t; s < te;) {
      size_t len = next_char_len(s, te);
      out.append(reinterpret_cast<const char*>(s), len);
      out.append(replacement);
      s += len;
    }
    return out;
  }
  out.reserve(text.size());
  const uc *p = bytes(pattern), *pe = p + pattern.size();
  SearchPath path = search_path(shape_of(pattern), text);
  if (path != SearchPath::Walk) {
    size_t from = 0;
    while (true) {
      const uc* end = nullptr;
      size_t at = path == SearchPath::Bytes
                      ? ascii_find_ci(t, text.size(), p, pattern.size(), from)
                      : first_character_find(t, text.size(), p, pattern.size(), from, &end);
      if (at == npos) break;
      out.append(text.substr(from, at - from));
      out.append(replacement);
      from = path == SearchPath::Bytes ? at + pattern.size() : static_cast<size_t>(end - t);
    }
    out.append(text.substr(from));
    return out;
  }
  for (const uc* s = t; s < te;) {
    if (const uc* end = match_prefix(s, te, p, pe)) {
      out.append(replacement);
      s = end;
    } else {
      size_t len = next_char_len(s, te);
      out.append(reinterpret_cast<const char*>(s), len);
      s += len;
    }
  }
  return out;
}

std::optional<size_t> find_char_index(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return 0;
  // A text shorter than the pattern holds none; an empty one may have no bytes behind it at all.
  if (text.size() < pattern.size()) return std::nullopt;
  const void* at = memmem(text.data(), text.size(), pattern.data(), pattern.size());
  if (at == nullptr) return std::nullopt;
  return chars_before(bytes(text), static_cast<size_t>(static_cast<const char*>(at) - text.data()));
}

std::optional<size_t> rfind_char_index(std::string_view text, std::string_view pattern) {
  size_t at = text.rfind(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  return chars_before(bytes(text), at);
}

size_t char_count(std::string_view text) { return chars_before(bytes(text), text.size()); }

size_t char_to_byte_offset(std::string_view text, size_t index) {
  const uc* t = bytes(text);
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (detail::is_continuation(t[i])) continue;
    if (seen == index) return i;
    ++seen;
  }
  return text.size();
}

}  // namespace oskel::icu
