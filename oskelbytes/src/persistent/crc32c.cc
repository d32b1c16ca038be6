#include "oskel/bytes/persistent/crc32c.h"

#include <immintrin.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "oskel/std/endian.h"

namespace oskel::bytes {
namespace {

constexpr std::uint32_t kPoly = 0x82F63B78u;

struct SliceTables {
  std::uint32_t t[8][256];
};

constexpr SliceTables make_slice_tables() {
  SliceTables s{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    s.t[0][i] = c;
  }
  for (int j = 1; j < 8; ++j)
    for (std::uint32_t i = 0; i < 256; ++i)
      s.t[j][i] = (s.t[j - 1][i] >> 8) ^ s.t[0][s.t[j - 1][i] & 0xFF];
  return s;
}

// Built at compile time: no first-use race and nothing to initialise.
constexpr SliceTables kTables = make_slice_tables();

// Polynomials modulo the CRC polynomial in the register's reflected form: bit 31 is x^0, bit 0
// is x^31.
constexpr std::uint32_t kOne = 0x80000000u;

constexpr std::uint32_t times_x(std::uint32_t a) { return (a & 1) ? (a >> 1) ^ kPoly : a >> 1; }

constexpr std::uint32_t mul_mod(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (int i = 0; i < 32; ++i) {  // b holds b * x^i
    if (a & (kOne >> i)) product ^= b;
    b = times_x(b);
  }
  return product;
}

constexpr std::uint32_t x_pow(std::uint64_t k) {
  std::uint32_t result = kOne;
  std::uint32_t base = kOne >> 1;  // x
  for (; k != 0; k >>= 1) {
    if (k & 1) result = mul_mod(result, base);
    base = mul_mod(base, base);
  }
  return result;
}

// Three instruction streams run over three equal stripes of S = 8k bytes; the first two
// registers are then moved past the bytes that follow them (2S and S zero bytes) and folded
// together. Moving a register r past n bytes is r * x^(8n) mod P: one carry-less product with
// x^(8n - 33) and one CRC instruction over that 64-bit product (which multiplies by x^32 and
// reduces; the reflected product carries the last factor x).
constexpr std::size_t kMaxStripeWords = 1024;  // stripes of up to 8192 bytes

struct StripeConstants {
  std::uint32_t by_one[kMaxStripeWords + 1];  // x^(64k - 33): past one stripe
  std::uint32_t by_two[kMaxStripeWords + 1];  // x^(128k - 33): past two stripes
};

constexpr StripeConstants make_stripe_constants() {
  StripeConstants s{};
  const std::uint32_t x64 = x_pow(64);
  std::uint32_t one = x_pow(64 - 33);
  std::uint32_t two = x_pow(128 - 33);
  const std::uint32_t x128 = mul_mod(x64, x64);
  for (std::size_t k = 1; k <= kMaxStripeWords; ++k) {
    s.by_one[k] = one;
    s.by_two[k] = two;
    one = mul_mod(one, x64);
    two = mul_mod(two, x128);
  }
  return s;
}

constexpr StripeConstants kStripe = make_stripe_constants();

__attribute__((target("sse4.2,pclmul"))) inline std::uint64_t shift_by(std::uint64_t r,
                                                                       std::uint32_t k) {
  const __m128i p = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(r)),
                                         _mm_cvtsi32_si128(static_cast<int>(k)), 0);
  return _mm_crc32_u64(0, static_cast<std::uint64_t>(_mm_cvtsi128_si64(p)));
}

// Below this length one stream is as quick as three plus the folding.
constexpr std::size_t kMinThreeWay = 72;

// The register after 3 * 8 * words bytes at p, starting from register c; with `kCopy` the bytes
// are also stored to `out` as they are read, so a copy and its checksum read the source once.
template <bool kCopy>
__attribute__((target("sse4.2,pclmul"))) inline std::uint64_t three_way(std::uint64_t c0,
                                                                        const std::uint8_t* p,
                                                                        std::size_t words,
                                                                        std::uint8_t* out) {
  std::uint64_t c1 = 0, c2 = 0;
  const std::size_t stripe = words * 8;
  const std::uint8_t* a = p;
  const std::uint8_t* b = p + stripe;
  const std::uint8_t* c = p + 2 * stripe;
  for (std::size_t i = 0; i < stripe; i += 8) {
    const std::uint64_t wa = load_u64_le(a + i);
    const std::uint64_t wb = load_u64_le(b + i);
    const std::uint64_t wc = load_u64_le(c + i);
    if constexpr (kCopy) {
      std::memcpy(out + i, &wa, 8);
      std::memcpy(out + stripe + i, &wb, 8);
      std::memcpy(out + 2 * stripe + i, &wc, 8);
    }
    c0 = _mm_crc32_u64(c0, wa);
    c1 = _mm_crc32_u64(c1, wb);
    c2 = _mm_crc32_u64(c2, wc);
  }
  return shift_by(c0, kStripe.by_two[words]) ^ shift_by(c1, kStripe.by_one[words]) ^ c2;
}

// The hardware register walk over n bytes at p, copying them to `out` when kCopy.
template <bool kCopy>
__attribute__((target("sse4.2,pclmul"))) inline std::uint32_t hardware_walk(std::uint32_t state,
                                                                            const std::uint8_t* p,
                                                                            std::size_t n,
                                                                            std::uint8_t* out) {
  std::uint64_t c = state;
  // Unaligned 8-byte loads cost no more than aligned ones here, so there is no lead-in.
  constexpr std::size_t kLongBlock = 3 * 8 * kMaxStripeWords;
  auto step = [&](std::size_t k) {
    p += k;
    n -= k;
    if constexpr (kCopy) out += k;
  };
  while (n >= kLongBlock) {
    c = three_way<kCopy>(c, p, kMaxStripeWords, out);
    step(kLongBlock);
  }
  if (n >= kMinThreeWay) {
    // Three equal stripes over all but the last few bytes (fewer than 24).
    const std::size_t words = n / 24;
    c = three_way<kCopy>(c, p, words, out);
    step(24 * words);
  }
  while (n >= 8) {
    const std::uint64_t w = load_u64_le(p);
    if constexpr (kCopy) std::memcpy(out, &w, 8);
    c = _mm_crc32_u64(c, w);
    step(8);
  }
  std::uint32_t c32 = static_cast<std::uint32_t>(c);
  if (n >= 4) {
    const std::uint32_t w = load_u32_le(p);
    if constexpr (kCopy) std::memcpy(out, &w, 4);
    c32 = _mm_crc32_u32(c32, w);
    step(4);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if constexpr (kCopy) out[i] = p[i];
    c32 = _mm_crc32_u8(c32, p[i]);
  }
  return c32;
}


// ---- carry-less folding for long inputs ----
//
// A 128-bit block of the message, its first eight bytes L and its last eight H, stands for the
// polynomial L * x^64 + H. Moving it D bits further on (so that it can be added to the block that
// ends there) is L * x^(D+64) + H * x^D, reduced: two carry-less products of L and H with
// constants, each below 2^96. In the register's reflected form a product of a 64-bit lane with a
// 32-bit constant c stands for (lane * c) * x^33, so the constants are x^(D+31) and x^(D-33).
// The state enters as the first 32 bits of the message (a register r over bytes w is the zero
// register over w ^ r); the last block and the tail are finished by the CRC instruction.

struct FoldPair {
  std::uint64_t lo;  // x^(D+31), multiplies the block's first eight bytes
  std::uint64_t hi;  // x^(D-33), multiplies its last eight
};

constexpr FoldPair fold_pair(std::uint64_t bits) { return {x_pow(bits + 31), x_pow(bits - 33)}; }

// Moves by 128 * m bits, m = 0 .. 15 (entry 0 unused): the final reduction of up to 16 lanes.
struct LaneFolds {
  FoldPair by[16];
};
constexpr LaneFolds make_lane_folds() {
  LaneFolds f{};
  for (std::uint64_t m = 1; m < 16; ++m) f.by[m] = fold_pair(128 * m);
  return f;
}
constexpr LaneFolds kLaneFolds = make_lane_folds();

// Eight 32-byte lanes (256 bytes a round): enough products in flight to cover the multiplier's
// latency. (Folding 16-byte lanes with the older instruction is no quicker than the three CRC
// streams, so the hardware path does not fold.)
constexpr FoldPair kWideRound = fold_pair(16 * 128);

// Below this length the three CRC streams are as quick as folding and its reduction.
constexpr std::size_t kMinFold = 512;

__attribute__((target("sse4.2,pclmul"), always_inline)) inline __m128i fold_constants(
    FoldPair k) {
  return _mm_set_epi64x(static_cast<long long>(k.hi), static_cast<long long>(k.lo));
}

__attribute__((target("sse4.2,pclmul"), always_inline)) inline __m128i moved(__m128i x,
                                                                              __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

template <bool kCopy>
__attribute__((target("sse4.2,pclmul"), always_inline)) inline __m128i load_block(
    const std::uint8_t* p, std::uint8_t* out) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if constexpr (kCopy) _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  return v;
}

// Lanes `lane[0 .. count)` stand for consecutive 16-byte blocks; the register after them and
// the remaining n bytes at p (copied to `out` with kCopy).
template <bool kCopy>
__attribute__((target("sse4.2,pclmul"), always_inline)) inline std::uint32_t finish_lanes(
    const __m128i* lane, std::size_t count, const std::uint8_t* p, std::size_t n,
    std::uint8_t* out) {
  __m128i acc = lane[count - 1];
#pragma GCC unroll 16
  for (std::size_t i = 0; i + 1 < count; ++i)
    acc = _mm_xor_si128(acc, moved(lane[i], fold_constants(kLaneFolds.by[count - 1 - i])));
  const __m128i k128 = fold_constants(kLaneFolds.by[1]);
  while (n >= 16) {
    acc = _mm_xor_si128(moved(acc, k128), load_block<kCopy>(p, out));
    p += 16;
    n -= 16;
    if constexpr (kCopy) out += 16;
  }
  std::uint64_t c = _mm_crc32_u64(0, static_cast<std::uint64_t>(_mm_cvtsi128_si64(acc)));
  c = _mm_crc32_u64(c, static_cast<std::uint64_t>(_mm_extract_epi64(acc, 1)));
  std::uint32_t c32 = static_cast<std::uint32_t>(c);
  if (n >= 8) {
    const std::uint64_t w = load_u64_le(p);
    if constexpr (kCopy) std::memcpy(out, &w, 8);
    c32 = static_cast<std::uint32_t>(_mm_crc32_u64(c32, w));
    p += 8;
    n -= 8;
    if constexpr (kCopy) out += 8;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if constexpr (kCopy) out[i] = p[i];
    c32 = _mm_crc32_u8(c32, p[i]);
  }
  return c32;
}

template <bool kCopy>
__attribute__((target("avx2,vpclmulqdq,sse4.2,pclmul"), always_inline)) inline __m256i
load_wide(const std::uint8_t* p, std::uint8_t* out) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  if constexpr (kCopy) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
  return v;
}

// The register after n >= 256 bytes at p, starting from `state`, with eight 32-byte lanes (two
// blocks each), copying them to `out` with kCopy.
template <bool kCopy>
__attribute__((target("avx2,vpclmulqdq,sse4.2,pclmul"))) std::uint32_t fold_wide(
    std::uint32_t state, const std::uint8_t* p, std::size_t n, std::uint8_t* out) {
  __m256i lane[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) lane[i] = load_wide<kCopy>(p + 32 * i, out + (kCopy ? 32 * i : 0));
  lane[0] = _mm256_xor_si256(lane[0], _mm256_zextsi128_si256(
                                          _mm_cvtsi32_si128(static_cast<int>(state))));
  p += 256;
  n -= 256;
  if constexpr (kCopy) out += 256;
  const __m256i k = _mm256_broadcastsi128_si256(fold_constants(kWideRound));
  while (n >= 256) {
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
      const __m256i m = _mm256_xor_si256(_mm256_clmulepi64_epi128(lane[i], k, 0x00),
                                         _mm256_clmulepi64_epi128(lane[i], k, 0x11));
      lane[i] = _mm256_xor_si256(m, load_wide<kCopy>(p + 32 * i, out + (kCopy ? 32 * i : 0)));
    }
    p += 256;
    n -= 256;
    if constexpr (kCopy) out += 256;
  }
  __m128i blocks[16];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    blocks[2 * i] = _mm256_castsi256_si128(lane[i]);
    blocks[2 * i + 1] = _mm256_extracti128_si256(lane[i], 1);
  }
  return finish_lanes<kCopy>(blocks, 16, p, n, out);
}

// Long inputs keep both kinds of unit busy: each round folds 256 bytes with the carry-less
// multiplier while the CRC instruction runs three streams of 64 bytes each over the bytes after
// the folded part. After m rounds the folded part (256m bytes) ends in a register, which is moved
// past the three stripes (192m bytes) and added to the three stream registers moved past the
// stripes after theirs, as `three_way` does.
constexpr std::size_t kHybridFold = 256;
constexpr std::size_t kHybridStripe = 64;  // bytes per stream per round
constexpr std::size_t kHybridRound = kHybridFold + 3 * kHybridStripe;
constexpr std::size_t kMaxHybridRounds = kMaxStripeWords / (kHybridStripe / 8);  // 128

struct HybridConstants {
  std::uint32_t past_stripes[kMaxHybridRounds + 1];  // x^(8 * 192m - 33): past three stripes
};
constexpr HybridConstants make_hybrid_constants() {
  HybridConstants h{};
  for (std::size_t m = 1; m <= kMaxHybridRounds; ++m)
    h.past_stripes[m] = x_pow(8 * 3 * kHybridStripe * m - 33);
  return h;
}
constexpr HybridConstants kHybrid = make_hybrid_constants();

// Below this length the folding alone is as quick.
constexpr std::size_t kMinHybrid = 2048;

// Moves 448 bytes (one round's worth) of a side copy in 32-byte moves. The pointers come by
// value: the stores may alias anything in memory, so a copy whose pointers lived there would
// reload them after every store and run one move at a time.
__attribute__((target("avx2"), always_inline)) inline void side_round(const std::uint8_t* from,
                                                                     std::uint8_t* to) {
#pragma GCC unroll 14
  for (std::size_t q = 0; q < kHybridRound; q += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + q),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + q)));
}

// The register after `rounds` rounds (1 .. 128) over the 448 * rounds bytes at p. With `kSide`,
// each round also moves 448 bytes of `side` while any are left: loads and stores that fit
// beside the multiplications and CRC instructions, which bound the round.
template <bool kCopy, bool kSide = false>
__attribute__((target("avx2,vpclmulqdq,sse4.2,pclmul"))) std::uint32_t hybrid_rounds(
    std::uint32_t state, const std::uint8_t* p, std::size_t rounds, std::uint8_t* out,
    SideCopy* side = nullptr) {
  const std::size_t stripe = kHybridStripe * rounds;
  const std::uint8_t* a = p + kHybridFold * rounds;
  const std::uint8_t* b = a + stripe;
  const std::uint8_t* c = b + stripe;
  std::uint8_t* out_a = kCopy ? out + kHybridFold * rounds : nullptr;
  std::uint64_t c0 = 0, c1 = 0, c2 = 0;
  // The side copy's place in locals (see `side_round`).
  const std::uint8_t* side_from = kSide ? side->from : nullptr;
  std::uint8_t* side_to = kSide ? side->to : nullptr;
  std::size_t side_len = kSide ? side->len : 0;
  auto streams = [&](std::size_t at) {
#pragma GCC unroll 16
    for (std::size_t i = at; i < at + kHybridStripe; i += 8) {
      const std::uint64_t wa = load_u64_le(a + i);
      const std::uint64_t wb = load_u64_le(b + i);
      const std::uint64_t wc = load_u64_le(c + i);
      if constexpr (kCopy) {
        std::memcpy(out_a + i, &wa, 8);
        std::memcpy(out_a + stripe + i, &wb, 8);
        std::memcpy(out_a + 2 * stripe + i, &wc, 8);
      }
      c0 = _mm_crc32_u64(c0, wa);
      c1 = _mm_crc32_u64(c1, wb);
      c2 = _mm_crc32_u64(c2, wc);
    }
  };
  __m256i lane[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) lane[i] = load_wide<kCopy>(p + 32 * i, out + (kCopy ? 32 * i : 0));
  lane[0] = _mm256_xor_si256(lane[0], _mm256_zextsi128_si256(
                                          _mm_cvtsi32_si128(static_cast<int>(state))));
  streams(0);
  const __m256i k = _mm256_broadcastsi128_si256(fold_constants(kWideRound));
  for (std::size_t r = 1; r < rounds; ++r) {
    const std::uint8_t* at = p + kHybridFold * r;
    std::uint8_t* to = kCopy ? out + kHybridFold * r : nullptr;
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
      const __m256i m = _mm256_xor_si256(_mm256_clmulepi64_epi128(lane[i], k, 0x00),
                                         _mm256_clmulepi64_epi128(lane[i], k, 0x11));
      lane[i] = _mm256_xor_si256(m, load_wide<kCopy>(at + 32 * i, to + (kCopy ? 32 * i : 0)));
    }
    streams(kHybridStripe * r);
    if constexpr (kSide) {
      if (side_len >= kHybridRound) {
        side_round(side_from, side_to);
        side_from += kHybridRound;
        side_to += kHybridRound;
        side_len -= kHybridRound;
      }
    }
  }
  if constexpr (kSide) *side = SideCopy{side_from, side_to, side_len};
  __m128i blocks[16];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    blocks[2 * i] = _mm256_castsi256_si128(lane[i]);
    blocks[2 * i + 1] = _mm256_extracti128_si256(lane[i], 1);
  }
  const std::uint32_t folded = finish_lanes<false>(blocks, 16, nullptr, 0, nullptr);
  const std::size_t words = stripe / 8;
  return static_cast<std::uint32_t>(shift_by(folded, kHybrid.past_stripes[rounds]) ^
                                    shift_by(c0, kStripe.by_two[words]) ^
                                    shift_by(c1, kStripe.by_one[words]) ^ c2);
}

// The wide path's walk: hybrid rounds over long inputs, folding alone over shorter ones, the
// three CRC streams below that.
template <bool kCopy, bool kSide = false>
__attribute__((target("avx2,vpclmulqdq,sse4.2,pclmul"))) std::uint32_t wide_walk(
    std::uint32_t state, const std::uint8_t* p, std::size_t n, std::uint8_t* out,
    SideCopy* side = nullptr) {
  while (n >= kMinHybrid) {
    const std::size_t rounds = std::min(n / kHybridRound, kMaxHybridRounds);
    state = hybrid_rounds<kCopy, kSide>(state, p, rounds, out, side);
    const std::size_t done = kHybridRound * rounds;
    p += done;
    n -= done;
    if constexpr (kCopy) out += done;
  }
  if (n >= kMinFold) return fold_wide<kCopy>(state, p, n, out);
  return hardware_walk<kCopy>(state, p, n, out);
}

}  // namespace

std::uint32_t crc32c_append_table(std::uint32_t state, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint32_t c = state;
  const auto& t = kTables.t;
  while (n >= 8) {
    std::uint64_t w = load_u64_le(p) ^ c;
    c = t[7][w & 0xFF] ^ t[6][(w >> 8) & 0xFF] ^ t[5][(w >> 16) & 0xFF] ^ t[4][(w >> 24) & 0xFF] ^
        t[3][(w >> 32) & 0xFF] ^ t[2][(w >> 40) & 0xFF] ^ t[1][(w >> 48) & 0xFF] ^ t[0][w >> 56];
    p += 8;
    n -= 8;
  }
  while (n--) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
  return c;
}

__attribute__((target("sse4.2,pclmul"))) std::uint32_t crc32c_append_hardware(
    std::uint32_t state, std::span<const std::uint8_t> bytes) {
  return hardware_walk<false>(state, bytes.data(), bytes.size(), nullptr);
}

__attribute__((target("sse4.2,pclmul"))) std::uint32_t crc32c_copy_hardware(
    std::uint8_t* dst, std::span<const std::uint8_t> src) {
  return ~hardware_walk<true>(kCrc32cInit, src.data(), src.size(), dst);
}

__attribute__((target("avx2,vpclmulqdq,sse4.2,pclmul"))) std::uint32_t crc32c_append_wide(
    std::uint32_t state, std::span<const std::uint8_t> bytes) {
  return wide_walk<false>(state, bytes.data(), bytes.size(), nullptr);
}

__attribute__((target("avx2,vpclmulqdq,sse4.2,pclmul"))) std::uint32_t crc32c_copy_wide(
    std::uint8_t* dst, std::span<const std::uint8_t> src) {
  return ~wide_walk<true>(kCrc32cInit, src.data(), src.size(), dst);
}

namespace {

// What is left of a side copy after the checksum, in 32-byte moves (the C library's string move
// is slower at these sizes on some processors).
__attribute__((target("avx2"))) void finish_side_wide(SideCopy side) {
  std::size_t i = 0;
  for (; i + 128 <= side.len; i += 128) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(side.from + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(side.from + i + 32));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(side.from + i + 64));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(side.from + i + 96));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(side.to + i), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(side.to + i + 32), b);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(side.to + i + 64), c);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(side.to + i + 96), d);
  }
  if (i < side.len) std::memcpy(side.to + i, side.from + i, side.len - i);
}

}  // namespace

std::uint32_t crc32c_append_beside_table(std::uint32_t state, std::span<const std::uint8_t> bytes,
                                         SideCopy copy) {
  state = crc32c_append_table(state, bytes);
  if (copy.len != 0) std::memcpy(copy.to, copy.from, copy.len);
  return state;
}

__attribute__((target("sse4.2,pclmul"))) std::uint32_t crc32c_append_beside_hardware(
    std::uint32_t state, std::span<const std::uint8_t> bytes, SideCopy copy) {
  state = hardware_walk<false>(state, bytes.data(), bytes.size(), nullptr);
  if (copy.len != 0) std::memcpy(copy.to, copy.from, copy.len);
  return state;
}

__attribute__((target("avx2,vpclmulqdq,sse4.2,pclmul"))) std::uint32_t crc32c_append_beside_wide(
    std::uint32_t state, std::span<const std::uint8_t> bytes, SideCopy copy) {
  state = wide_walk<false, true>(state, bytes.data(), bytes.size(), nullptr, &copy);
  finish_side_wide(copy);
  return state;
}

std::uint32_t crc32c_copy_table(std::uint8_t* dst, std::span<const std::uint8_t> src) {
  if (!src.empty()) std::memcpy(dst, src.data(), src.size());
  return ~crc32c_append_table(kCrc32cInit, src);
}

bool crc32c_hardware_available() {
  static const bool available = [] {
    if (std::getenv("OSKEL_FORCE_SCALAR") != nullptr) return false;
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") != 0 && __builtin_cpu_supports("pclmul") != 0;
  }();
  return available;
}

bool crc32c_wide_available() {
  static const bool available = [] {
    if (!crc32c_hardware_available()) return false;
    // The processor check covers the operating system's saving of the 32-byte registers.
    return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("vpclmulqdq") != 0;
  }();
  return available;
}

namespace {

enum class Path : std::uint8_t { Table, Hardware, Wide };

Path chosen_path() {
  static const Path path = crc32c_wide_available()       ? Path::Wide
                           : crc32c_hardware_available() ? Path::Hardware
                                                         : Path::Table;
  return path;
}

}  // namespace

std::uint32_t crc32c_append(std::uint32_t state, std::span<const std::uint8_t> bytes) {
  switch (chosen_path()) {
    case Path::Wide: return crc32c_append_wide(state, bytes);
    case Path::Hardware: return crc32c_append_hardware(state, bytes);
    case Path::Table: break;
  }
  return crc32c_append_table(state, bytes);
}

std::uint32_t crc32c_append_beside(std::uint32_t state, std::span<const std::uint8_t> bytes,
                                   SideCopy copy) {
  switch (chosen_path()) {
    case Path::Wide: return crc32c_append_beside_wide(state, bytes, copy);
    case Path::Hardware: return crc32c_append_beside_hardware(state, bytes, copy);
    case Path::Table: break;
  }
  return crc32c_append_beside_table(state, bytes, copy);
}

std::uint32_t crc32c_copy(std::uint8_t* dst, std::span<const std::uint8_t> src) {
  switch (chosen_path()) {
    case Path::Wide: return crc32c_copy_wide(dst, src);
    case Path::Hardware: return crc32c_copy_hardware(dst, src);
    case Path::Table: break;
  }
  return crc32c_copy_table(dst, src);
}

}  // namespace oskel::bytes
