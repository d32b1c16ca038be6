#include "oskel/bytes/persistent/crc32c.h"

#include <nmmintrin.h>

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

// A linear map of the raw register that equals feeding `len` zero bytes (what a register must go
// through to be combined with the register of the bytes that followed it).
struct ShiftTable {
  std::uint32_t t[4][256];
};

__attribute__((target("sse4.2"))) std::uint32_t hw_zeros(std::uint32_t r, std::size_t len) {
  std::uint64_t c = r;
  for (std::size_t i = 0; i < len / 8; ++i) c = _mm_crc32_u64(c, 0);
  return static_cast<std::uint32_t>(c);
}

ShiftTable make_shift_table(std::size_t len) {
  std::uint32_t basis[32];
  for (int b = 0; b < 32; ++b) basis[b] = hw_zeros(1u << b, len);
  ShiftTable s{};
  for (int byte = 0; byte < 4; ++byte)
    for (std::uint32_t v = 0; v < 256; ++v) {
      std::uint32_t out = 0;
      for (int b = 0; b < 8; ++b)
        if (v & (1u << b)) out ^= basis[byte * 8 + b];
      s.t[byte][v] = out;
    }
  return s;
}

inline std::uint32_t shift(const ShiftTable& s, std::uint32_t r) {
  return s.t[0][r & 0xFF] ^ s.t[1][(r >> 8) & 0xFF] ^ s.t[2][(r >> 16) & 0xFF] ^ s.t[3][r >> 24];
}

constexpr std::size_t kLongStripe = 8192;
constexpr std::size_t kShortStripe = 256;

const ShiftTable& long_shift() {
  static const ShiftTable t = make_shift_table(kLongStripe);
  return t;
}
const ShiftTable& short_shift() {
  static const ShiftTable t = make_shift_table(kShortStripe);
  return t;
}

// Three independent instruction streams over three adjacent stripes hide the instruction's
// latency; the registers are then combined with the zero-feeding shift.
__attribute__((target("sse4.2"))) inline std::uint64_t three_way(std::uint64_t c0,
                                                                 const std::uint8_t*& p,
                                                                 std::size_t stripe,
                                                                 const ShiftTable& s) {
  std::uint64_t c1 = 0, c2 = 0;
  const std::uint8_t* a = p;
  const std::uint8_t* b = p + stripe;
  const std::uint8_t* c = p + 2 * stripe;
  for (std::size_t i = 0; i < stripe; i += 8) {
    c0 = _mm_crc32_u64(c0, load_u64_le(a + i));
    c1 = _mm_crc32_u64(c1, load_u64_le(b + i));
    c2 = _mm_crc32_u64(c2, load_u64_le(c + i));
  }
  p += 3 * stripe;
  std::uint32_t r = shift(s, static_cast<std::uint32_t>(c0)) ^ static_cast<std::uint32_t>(c1);
  r = shift(s, r) ^ static_cast<std::uint32_t>(c2);
  return r;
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

__attribute__((target("sse4.2"))) std::uint32_t crc32c_append_hardware(
    std::uint32_t state, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint32_t c32 = state;
  while (n > 0 && (reinterpret_cast<std::uintptr_t>(p) & 7) != 0) {
    c32 = _mm_crc32_u8(c32, *p++);
    --n;
  }
  std::uint64_t c = c32;
  if (n >= 3 * kShortStripe) {
    if (n >= 3 * kLongStripe) {
      const ShiftTable& s = long_shift();
      while (n >= 3 * kLongStripe) {
        c = three_way(c, p, kLongStripe, s);
        n -= 3 * kLongStripe;
      }
    }
    const ShiftTable& s = short_shift();
    while (n >= 3 * kShortStripe) {
      c = three_way(c, p, kShortStripe, s);
      n -= 3 * kShortStripe;
    }
  }
  while (n >= 64) {
    c = _mm_crc32_u64(c, load_u64_le(p));
    c = _mm_crc32_u64(c, load_u64_le(p + 8));
    c = _mm_crc32_u64(c, load_u64_le(p + 16));
    c = _mm_crc32_u64(c, load_u64_le(p + 24));
    c = _mm_crc32_u64(c, load_u64_le(p + 32));
    c = _mm_crc32_u64(c, load_u64_le(p + 40));
    c = _mm_crc32_u64(c, load_u64_le(p + 48));
    c = _mm_crc32_u64(c, load_u64_le(p + 56));
    p += 64;
    n -= 64;
  }
  while (n >= 8) {
    c = _mm_crc32_u64(c, load_u64_le(p));
    p += 8;
    n -= 8;
  }
  c32 = static_cast<std::uint32_t>(c);
  while (n--) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}

bool crc32c_hardware_available() {
  static const bool available = [] {
    if (std::getenv("OSKEL_FORCE_SCALAR") != nullptr) return false;
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") != 0;
  }();
  return available;
}

std::uint32_t crc32c_append(std::uint32_t state, std::span<const std::uint8_t> bytes) {
  static const bool hw = crc32c_hardware_available();
  return hw ? crc32c_append_hardware(state, bytes) : crc32c_append_table(state, bytes);
}

}  // namespace oskel::bytes
