#pragma once

// Hashing document values for hash sets and maps keyed by `Value`: values equal by `Value::eq`
// (a borrowed, inline or owned string of the same text; decimals that differ only in trailing
// zeros of the fraction) hash alike, because the value's own hash is what is fed. A table either
// draws fresh random keys (sets of values read from a span) or uses fixed ones.

#include <cstddef>
#include <cstdint>

#include "oskel/value/value/value.h"

namespace oskel::columns {

struct ValueHasher {
  std::uint64_t key0 = 0x243F6A8885A308D3ull;
  std::uint64_t key1 = 0x13198A2E03707344ull;

  // Keys from the kernel's random source.
  static ValueHasher random();
  // The fixed keys.
  static ValueHasher fixed() { return {}; }

  std::size_t operator()(const value::Value& v) const noexcept {
    std::uint64_t h = (v.hash() ^ key0) * 0x9E3779B97F4A7C15ull;
    h ^= (h >> 32) ^ key1;
    h *= 0xD6E8FEB86659FD93ull;
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
};

struct ValueEqual {
  bool operator()(const value::Value& a, const value::Value& b) const noexcept {
    return value::Value::eq(a, b);
  }
};

}  // namespace oskel::columns
