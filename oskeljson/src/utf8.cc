/*
 * Checks text for well-formed UTF-8 and can repair it by putting U+FFFD in place of bad bytes.
 * validate_utf8 skips ASCII in blocks and steps through the other sequences one at a time,
 * stopping at the first bad one. Its error holds the offset where that sequence starts and the
 * number of bytes to reject, with 0 meaning that the text ended inside a sequence. utf8_lossy
 * relies on both numbers to know where to resume.
 */
#include "oskel/json/utf8.h"

#include <immintrin.h>

#include <cstring>

#include "oskel/json/cpu.h"

namespace oskel::json {
namespace {

// Offset of the first byte >= 0x80 at or after `i`, by 32-byte blocks (AVX2).
__attribute__((target("avx2"))) size_t skip_ascii_avx2(const uint8_t* s, size_t i, size_t n) {
  while (i + 32 <= n) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    // The mask gathers the top bit of each byte, which is set exactly for non-ASCII bytes, so its
    // lowest set bit is the first of them.
    const uint32_t m = static_cast<uint32_t>(_mm256_movemask_epi8(v));
    if (m != 0) return i + static_cast<size_t>(__builtin_ctz(m));
    i += 32;
  }
  // Fewer than 32 bytes remain and they have not been examined, so the caller must still test the
  // byte at i.
  return i;
}

size_t skip_ascii_sse(const uint8_t* s, size_t i, size_t n) {
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const uint32_t m = static_cast<uint32_t>(_mm_movemask_epi8(v));
    if (m != 0) return i + static_cast<size_t>(__builtin_ctz(m));
    i += 16;
  }
  return i;
}

inline bool is_cont(uint8_t b) { return (b & 0xC0) == 0x80; }

// Validates the (non-ASCII) sequence starting at i; on success advances i.
// Returns false with `err` filled on failure.
inline bool step_sequence(const uint8_t* s, size_t& i, size_t n, Utf8Error& err) {
  const uint8_t first = s[i];
  // i moves only on success, so here it is still the start of the sequence and everything before
  // it is valid.
  auto fail = [&](uint8_t len) {
    err = Utf8Error{i, len};
    return false;
  };
  // C0 and C1 are left out because they could only encode ASCII in an overlong form.
  if (first >= 0xC2 && first <= 0xDF) {
    if (i + 1 >= n) return fail(0);
    if (!is_cont(s[i + 1])) return fail(1);
    i += 2;
    return true;
  }
  if (first >= 0xE0 && first <= 0xEF) {
    if (i + 1 >= n) return fail(0);
    const uint8_t b1 = s[i + 1];
    bool ok1;
    // After E0 a second byte below A0 would be overlong; after ED one above 9F would encode a
    // surrogate, as ED A0 80 does for U+D800.
    if (first == 0xE0) {
      ok1 = b1 >= 0xA0 && b1 <= 0xBF;
    } else if (first == 0xED) {
      ok1 = b1 >= 0x80 && b1 <= 0x9F;
    } else {
      ok1 = is_cont(b1);
    }
    if (!ok1) return fail(1);
    // The second byte is judged before the length, so E2 82 at the end of the text is incomplete
    // (0), while E2 41 is invalid with length 1.
    if (i + 2 >= n) return fail(0);
    if (!is_cont(s[i + 2])) return fail(2);
    i += 3;
    return true;
  }
  if (first >= 0xF0 && first <= 0xF4) {
    if (i + 1 >= n) return fail(0);
    const uint8_t b1 = s[i + 1];
    bool ok1;
    // F0 90 80 80 is U+10000, the first character that needs four bytes, and F4 8F BF BF is
    // U+10FFFF, the last one allowed.
    if (first == 0xF0) {
      ok1 = b1 >= 0x90 && b1 <= 0xBF;
    } else if (first == 0xF4) {
      ok1 = b1 >= 0x80 && b1 <= 0x8F;
    } else {
      ok1 = is_cont(b1);
    }
    if (!ok1) return fail(1);
    if (i + 2 >= n) return fail(0);
    if (!is_cont(s[i + 2])) return fail(2);
    if (i + 3 >= n) return fail(0);
    if (!is_cont(s[i + 3])) return fail(3);
    i += 4;
    return true;
  }
  // Reached by a stray continuation byte, C0, C1 or F5 and above.
  return fail(1);
}

}  // namespace

std::string Utf8Error::message() const {
  if (error_len == 0) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
  }
  return "invalid utf-8 sequence of " + std::to_string(error_len) + " bytes from index " +
         std::to_string(valid_up_to);
}

std::string Utf8Error::debug() const {
  return "Utf8Error { valid_up_to: " + std::to_string(valid_up_to) + ", error_len: " +
         (error_len == 0 ? std::string("None") : "Some(" + std::to_string(error_len) + ")") + " }";
}

Error utf8_error_value(const Utf8Error& e) {
  return Error(kUtf8Domain, 0, e.message()).with_detail(e);
}

std::optional<Utf8Error> validate_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  const bool wide = n >= 64;
  const bool avx2 = wide && json_avx2_enabled();
  size_t i = 0;
  Utf8Error err;
  // Short texts: 8 ASCII bytes at a time.
  if (!wide) {
    // Stops at the first word with a non-ASCII byte; the loop below then goes on bytewise from the
    // start of that word.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
  }
  while (i < n) {
    if (wide) {
      i = avx2 ? skip_ascii_avx2(s, i, n) : skip_ascii_sse(s, i, n);
      if (i >= n) break;
    }
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    if (!step_sequence(s, i, n, err)) return err;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto err = validate_utf8(bytes);
    if (!err) {
      out.append(bytes);
      break;
    }
    out.append(bytes.substr(0, err->valid_up_to));
    out.append("\xEF\xBF\xBD");
    // The text ended inside a sequence, so a single replacement stands for all that is left.
    if (err->error_len == 0) break;
    // error_len is at least 1 here, so each round shortens the input. For E2 82 41 two bytes are
    // replaced once, and the "A" is kept.
    bytes.remove_prefix(err->valid_up_to + err->error_len);
  }
  return out;
}

}  // namespace oskel::json
