#pragma once

// Random bytes from the kernel (getrandom), for nonces, UUIDs and hash seeds.

#include <cstddef>
#include <cstdint>
#include <span>

#include "oskel/std/error.h"

namespace oskel::platform {

// Fills `out` completely; an error only when the kernel offers no randomness.
Result<void> fill_random(std::span<std::byte> out);
Result<void> fill_random(std::span<std::uint8_t> out);

// A random 64-bit value; panics when the kernel offers no randomness.
std::uint64_t random_u64();

}  // namespace oskel::platform
