#include "oskel/bytes/persistent/crc32c.h"

#include <nmmintrin.h>
#include <wmmintrin.h>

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

std::uint32_t crc32c_append(std::uint32_t state, std::span<const std::uint8_t> bytes) {
  static const bool hw = crc32c_hardware_available();
  return hw ? crc32c_append_hardware(state, bytes) : crc32c_append_table(state, bytes);
}

std::uint32_t crc32c_copy(std::uint8_t* dst, std::span<const std::uint8_t> src) {
  static const bool hw = crc32c_hardware_available();
  return hw ? crc32c_copy_hardware(dst, src) : crc32c_copy_table(dst, src);
}

}  // namespace oskel::bytes
