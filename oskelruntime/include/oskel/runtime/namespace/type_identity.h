#pragma once

// 128-bit type identities of namespace objects and capability types.
//
// An identity is the 128-bit FNV-1a hash of the type's full name, computed at compile time, so
// it is unique per name and the same in every run and every binary. Capability types take it
// from the full type name their take errors print; objects from a name of their own.

#include <cstdint>
#include <string_view>

#include "oskel/std/u128.h"

namespace oskel::runtime {

using TypeIdentity = u128;

constexpr TypeIdentity type_identity(std::string_view full_name) {
  constexpr u128 kPrime = make_u128(0x0000000001000000ULL, 0x000000000000013BULL);
  u128 h = make_u128(0x6C62272E07BB0142ULL, 0x62B821756295C58DULL);
  for (char c : full_name) {
    h ^= static_cast<std::uint8_t>(c);
    h *= kPrime;
  }
  return h;
}

}  // namespace oskel::runtime
