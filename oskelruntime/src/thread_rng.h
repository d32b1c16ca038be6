#pragma once

// The calling thread's random-number generator (xoshiro256**, seeded once per thread from the
// kernel). Not for secrets: markers, interval steps and ids that must merely not collide.

#include <cstdint>

namespace oskel::runtime::detail {

std::uint64_t thread_random_u64() noexcept;

// Uniform in [lo, hi); `lo` when the range is empty.
std::uint64_t thread_random_range(std::uint64_t lo, std::uint64_t hi) noexcept;

}  // namespace oskel::runtime::detail
