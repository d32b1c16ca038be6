/*
 * Resolves the backslash escapes in the body of a JSON string. A scan, by single bytes or by
 * 32-byte AVX2 blocks, finds the backslashes and passes their offsets to one Unescaper, which
 * copies the plain text between them and writes the decoded characters. The offsets must arrive in
 * ascending order with none left out, because each call builds on how far the last one copied. A
 * malformed escape raises no error.
 */
#include "oskel/json/unescape.h"

#include <immintrin.h>

#include <cstdint>
#include <string>

#include "oskel/json/cpu.h"
#include "oskel/std/hex.h"

namespace oskel::json {
namespace {

// Reads four bytes as an unsigned hexadecimal number the way a standard text-to-integer
// conversion does: one leading "+" is accepted, any other non-hexadecimal byte rejects them.
bool hex4_lenient(const char* p, uint32_t& out) {
  // The caller guarantees four readable bytes. "00e9" gives 0xE9, and "+041" gives 0x41 from its
  // three digits.
  size_t i = 0;
  if (p[0] == '+') i = 1;
  uint32_t v = 0;
  for (; i < 4; ++i) {
    const int d = hex_digit_value(p[i]);
    if (d < 0) return false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  out = v;
  return true;
}

class Unescaper {
 public:
  explicit Unescaper(std::string_view body) : b_(body) {}

  void backslash_at(size_t d) {
    if (!any_) {
      out_.reserve(b_.size());
      any_ = true;
    }
    // Still set only when the previous backslash stood directly before this one. For a\\b the
    // first call copies "a" and waits, this one writes a single backslash, and finish adds "b".
    if (pending_) {
      out_.push_back('\\');
      copied_ = d + 1;
      pending_ = false;
      return;
    }
    pending_ = true;
    out_.append(b_.data() + copied_, d - copied_);
    copied_ = d + 1;
    // A backslash that ends the body reads as a zero byte here, takes the default case and is
    // dropped.
    const char nb = d + 1 < b_.size() ? b_[d + 1] : '\0';
    char mapped = 0;
    switch (nb) {
      case '"': mapped = '"'; break;
      case 'b': mapped = '\b'; break;
      case 'f': mapped = '\f'; break;
      case 'n': mapped = '\n'; break;
      case 'r': mapped = '\r'; break;
      case 't': mapped = '\t'; break;
      case '\\': return;  // the next backslash is the escaped one
      case 'u':
        copied_ = d + 2;
        if (b_.size() - (d + 2) >= 4) unicode(d + 2);
        pending_ = false;
        return;
      default:
        pending_ = false;  // the byte stays, the backslash goes
        return;
    }
    out_.push_back(mapped);
    copied_ = d + 2;
    pending_ = false;
  }

  CowText finish() {
    // No backslash was seen, so the result is made from the input view and out_ stays unused.
    if (!any_) return CowText(b_);
    out_.append(b_.data() + copied_, b_.size() - copied_);
    return CowText(std::move(out_));
  }

 private:
  void unicode(size_t at) {
    uint32_t u;
    if (!hex4_lenient(b_.data() + at, u)) return;  // copied literally later
    if (has_high_) {
      has_high_ = false;
      if (high_ >= 0xD800 && high_ <= 0xDBFF && u >= 0xDC00 && u <= 0xDFFF) {
        const char32_t c = 0x10000 + ((high_ - 0xD800) * 0x400) + (u - 0xDC00);
        CowText::append_utf8(out_, c);
        copied_ = at + 4;
      }
      return;  // an invalid pair leaves the digits to be copied
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      has_high_ = true;
      high_ = u;
      copied_ = at + 4;
      return;
    }
    CowText::append_utf8(out_, static_cast<char32_t>(u));
    copied_ = at + 4;
  }

  std::string_view b_;
  std::string out_;
  size_t copied_ = 0;
  bool pending_ = false;
  bool any_ = false;
  bool has_high_ = false;
  uint32_t high_ = 0;
};

__attribute__((target("avx2"))) CowText unescape_avx2(std::string_view body) {
  const char* s = body.data();
  const size_t n = body.size();
  size_t i = 0;
  // Find the first backslash quickly; most bodies have none.
  const __m256i bs = _mm256_set1_epi8('\\');
  Unescaper u(body);
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    uint32_t m = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, bs)));
    while (m != 0) {
      u.backslash_at(i + static_cast<size_t>(__builtin_ctz(m)));
      // Clears the lowest set bit, which hands over the offsets within a block in ascending order.
      m &= m - 1;
    }
  }
  // The last bytes, fewer than 32, are read singly so that no load runs past the body.
  for (; i < n; ++i) {
    if (s[i] == '\\') u.backslash_at(i);
  }
  return u.finish();
}

}  // namespace

namespace detail {

CowText unescape_json_string_bytes(std::string_view body) {
  Unescaper u(body);
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\') u.backslash_at(i);
  }
  return u.finish();
}

CowText unescape_json_string_blocks(std::string_view body) {
  if (!json_avx2_enabled()) return unescape_json_string_bytes(body);
  return unescape_avx2(body);
}

}  // namespace detail

CowText unescape_json_string(std::string_view body) {
  if (body.size() >= 33 && json_avx2_enabled()) return unescape_avx2(body);
  return detail::unescape_json_string_bytes(body);
}

}  // namespace oskel::json
