/*
 * Computes the 32-bit x86 form of MurmurHash3, either in one pass or over a series of writes. In
 * one pass, murmur3_x86_32_blocks comes first and its result goes to murmur3_x86_32_finish with
 * the total length. Murmur3Hasher carries the running hash, up to three unmixed bytes and the
 * length between writes, so the way input is split does not change the result.
 */
#include "oskel/std/murmur3.h"

#include <cstring>

#include "oskel/std/endian.h"
#include "oskel/std/utf8_encode.h"

namespace oskel {
namespace {

constexpr std::uint32_t kC1 = 0xcc9e2d51;
constexpr std::uint32_t kC2 = 0x1b873593;

inline std::uint32_t rotl32(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

inline std::uint32_t mix_k(std::uint32_t k) {
  k *= kC1;
  k = rotl32(k, 15);
  return k * kC2;
}

inline std::uint32_t mix_block(std::uint32_t h, std::uint32_t k) {
  h ^= mix_k(k);
  h = rotl32(h, 13);
  return h * 5 + 0xe6546b64;
}

// Takes 0 to 3 leftover bytes, lowest address in the lowest bits: 01 02 03 gives k = 0x030201.
// With n = 0 the hash is unchanged.
inline std::uint32_t mix_tail(std::uint32_t h, const std::uint8_t* tail, std::size_t n) {
  std::uint32_t k = 0;
  switch (n) {
    case 3: k ^= static_cast<std::uint32_t>(tail[2]) << 16; [[fallthrough]];
    case 2: k ^= static_cast<std::uint32_t>(tail[1]) << 8; [[fallthrough]];
    case 1:
      k ^= tail[0];
      h ^= mix_k(k);
      break;
    default: break;
  }
  return h;
}

}  // namespace

std::uint32_t murmur3_x86_32_blocks(const void* data, std::size_t len,
                                    std::uint32_t seed) noexcept {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint32_t h = seed;
  const std::size_t blocks = len / 4;
  for (std::size_t i = 0; i < blocks; ++i) h = mix_block(h, load_u32_le(p + 4 * i));
  return mix_tail(h, p + 4 * blocks, len & 3);
}

std::uint32_t murmur3_x86_32_finish(std::uint32_t h, std::uint32_t total_len) noexcept {
  // A tail of zero bytes leaves h as it was, so the length is what separates inputs such as one
  // zero byte and two.
  h ^= total_len;
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

void Murmur3Hasher::write(const void* data, std::size_t len) noexcept {
  // An empty write may come with no storage at all (a null pointer), which must not reach memcpy.
  if (len == 0) return;
  const auto* p = static_cast<const std::uint8_t*>(data);
  total_ += static_cast<std::uint32_t>(len);
  // Fills the pending block first. With 3 bytes held and 6 written, one completes the block, four
  // form the next and one is kept.
  if (buffered_ != 0) {
    while (buffered_ < 4 && len > 0) {
      tail_[buffered_++] = *p++;
      --len;
    }
    if (buffered_ < 4) return;
    hash_ = mix_block(hash_, load_u32_le(tail_));
    buffered_ = 0;
  }
  while (len >= 4) {
    hash_ = mix_block(hash_, load_u32_le(p));
    p += 4;
    len -= 4;
  }
  std::memcpy(tail_, p, len);
  buffered_ = static_cast<std::uint8_t>(len);
}

void Murmur3Hasher::write_char(char32_t c) noexcept {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so they hash as U+FFFD.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  char buf[4];
  const std::size_t n = encode_utf8(c, buf);
  write(buf, n);
}

// Works on copies of the state, so writing can go on afterwards.
std::uint32_t Murmur3Hasher::finish() const noexcept {
  return murmur3_x86_32_finish(mix_tail(hash_, tail_, buffered_), total_);
}

}  // namespace oskel
