/*
 * Gives each thread its own stream of 64-bit values from thread-local state, seeded on the first
 * draw and stepped without locks; a range draw scales one such value.
 */
#include "thread_rng.h"

#include "oskel/std/platform/random.h"

namespace oskel::runtime::detail {
namespace {

struct RngState {
  std::uint64_t s[4];
  bool seeded;
};

constinit thread_local RngState tls_rng{};

inline std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

std::uint64_t splitmix(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

std::uint64_t thread_random_u64() noexcept {
  RngState& r = tls_rng;
  if (!r.seeded) [[unlikely]] {
    std::uint64_t seed = platform::random_u64();
    // splitmix maps distinct inputs to distinct outputs, so at most one word can be zero; an
    // all-zero state would yield zeros forever.
    for (auto& w : r.s) w = splitmix(seed);
    r.seeded = true;
  }
  const std::uint64_t result = rotl(r.s[1] * 5, 7) * 9;
  const std::uint64_t t = r.s[1] << 17;
  r.s[2] ^= r.s[0];
  r.s[3] ^= r.s[1];
  r.s[1] ^= r.s[2];
  r.s[0] ^= r.s[3];
  r.s[2] ^= t;
  r.s[3] = rotl(r.s[3], 45);
  return result;
}

std::uint64_t thread_random_range(std::uint64_t lo, std::uint64_t hi) noexcept {
  // Also keeps hi - lo from wrapping: lo 5, hi 3 returns 5 without a draw.
  if (hi <= lo) return lo;
  const std::uint64_t span = hi - lo;
  __extension__ using U = unsigned __int128;
  // Multiply-shift: the bias is below 2^-64 per value for the small spans used here.
  return lo + static_cast<std::uint64_t>((static_cast<U>(thread_random_u64()) * span) >> 64);
}

}  // namespace oskel::runtime::detail
