#pragma once

// Random bytes from the kernel (getrandom), for nonces, UUIDs and hash seeds. Every random value
// the engine draws comes from here (directly, or through a generator seeded from here).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::platform {

// Fills `out` completely; an error only when the kernel offers no randomness.
Result<void> fill_random(std::span<std::byte> out);
Result<void> fill_random(std::span<std::uint8_t> out);

// A random 64-bit value; panics when the kernel offers no randomness.
std::uint64_t random_u64();

// One random value per process, drawn at first use: the seed of hash maps whose keys come from
// outside. Panics when the kernel offers no randomness.
std::uint64_t process_hash_seed();

// A UUID's 16 bytes in their text order.
using UuidBytes = std::array<std::uint8_t, 16>;

// Marks 16 random bytes as a version-4 UUID of the RFC 4122 variant.
constexpr UuidBytes as_uuid_v4(UuidBytes b) {
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return b;
}

// The same on the number whose big-endian bytes are the UUID.
constexpr u128 as_uuid_v4(u128 v) {
  v = (v & ~(u128{0xF0} << 72)) | (u128{0x40} << 72);  // byte 6: version 4
  v = (v & ~(u128{0xC0} << 56)) | (u128{0x80} << 56);  // byte 8: RFC 4122 variant
  return v;
}

// The UUID's bytes read big-endian into a number.
constexpr u128 uuid_to_u128(const UuidBytes& b) {
  u128 v = 0;
  for (std::uint8_t byte : b) v = (v << 8) | byte;
  return v;
}

// A fresh random version-4 UUID; panics when the kernel offers no randomness.
UuidBytes random_uuid_v4();

}  // namespace oskel::platform
