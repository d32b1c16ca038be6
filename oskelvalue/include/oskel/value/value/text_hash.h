#pragma once

#include <cstdint>
#include <string_view>

namespace oskel::value {

// The hash of a text's bytes that value hashing uses: a word at a time, the same in every
// process (tables that need a per-process seed add it).
std::uint64_t hash_bytes(std::string_view s);

}  // namespace oskel::value
