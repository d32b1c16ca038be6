#pragma once

// The hashing of texts behind `Value::hash`, inline for the tables that hash a text for every row
// (group keys): the same computation, so a text hashed here and the value holding it agree.

#include <cstdint>
#include <cstring>
#include <string_view>

#include "oskel/std/u128.h"

namespace oskel::value {

// One step of the value hash: folds `x` into `h`.
constexpr uint64_t value_hash_mix(uint64_t h, uint64_t x) {
  h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h *= 0xff51afd7ed558ccdULL;
  return h ^ (h >> 32);
}

namespace text_hash_detail {

// The 128-bit product of a and b, folded into 64 bits.
inline uint64_t fold_multiply(uint64_t a, uint64_t b) {
  const u128 r = static_cast<u128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

inline uint64_t load_le64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint64_t load_le32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace text_hash_detail

// Texts are hashed a word at a time: most keys (level names, paths, label values) are short, so
// up to 16 bytes take two loads and two multiplications, longer texts 16 bytes per round. The
// result depends only on the bytes (no per-process seed: tables that need one add it), so equal
// texts hash alike in every process. Given a `seed` in place of the fixed start, the hash goes on
// from an earlier one (a path hashed a segment at a time); the length goes in, so the same bytes
// cut at other places hash apart.
inline uint64_t hash_text_bytes(std::string_view s, uint64_t seed) {
  using text_hash_detail::fold_multiply;
  using text_hash_detail::load_le32;
  using text_hash_detail::load_le64;
  constexpr uint64_t k1 = 0xe7037ed1a0b428dbULL;
  constexpr uint64_t k2 = 0x8ebc6af09c88c6e3ULL;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  uint64_t a = 0;
  uint64_t b = 0;
  if (n <= 16) {
    if (n >= 8) {
      a = load_le64(p);
      b = load_le64(p + n - 8);
    } else if (n >= 4) {
      a = load_le32(p);
      b = load_le32(p + n - 4);
    } else if (n > 0) {
      a = (uint64_t{p[0]} << 16) | (uint64_t{p[n >> 1]} << 8) | p[n - 1];
    }
  } else {
    size_t left = n;
    while (left > 16) {
      seed = fold_multiply(load_le64(p) ^ k1, load_le64(p + 8) ^ seed);
      p += 16;
      left -= 16;
    }
    // The last 16 bytes, overlapping the final round when the length is not a multiple of 16.
    a = load_le64(p + left - 16);
    b = load_le64(p + left - 8);
  }
  return fold_multiply(k1 ^ n, fold_multiply(a ^ k1, b ^ seed ^ k2));
}

inline uint64_t hash_text_bytes(std::string_view s) {
  return hash_text_bytes(s, 0xa0761d6478bd642fULL);
}

// What `Value::hash` gives for a string (any of its three forms) holding these bytes.
inline uint64_t string_value_hash(std::string_view s) {
  // The value hash starts from its class (strings are class 5).
  constexpr uint64_t kStringStart = value_hash_mix(0x243f6a8885a308d3ULL, 5);
  return value_hash_mix(kStringStart, hash_text_bytes(s));
}

}  // namespace oskel::value
