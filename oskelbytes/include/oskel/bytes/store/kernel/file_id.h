#pragma once

// The 16-byte id of a data file. The model, the metadata keys, the live set and the follower
// checkpoint all key files by it; it is ordered bytewise, most significant byte first.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "oskel/std/u128.h"

namespace oskel::bytes {

struct FileId {
  std::array<std::uint8_t, 16> bytes{};

  // The id whose 16 bytes, most significant first, are the big-endian form of `v`.
  static FileId from_u128(u128 v) {
    FileId id;
    for (int i = 15; i >= 0; --i) {
      id.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
      v >>= 8;
    }
    return id;
  }
  u128 to_u128() const {
    u128 v = 0;
    for (std::uint8_t b : bytes) v = (v << 8) | b;
    return v;
  }
  // The 16 bytes as a key of a key-value store.
  std::string_view key() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }

  friend bool operator==(const FileId&, const FileId&) = default;
  friend std::strong_ordering operator<=>(const FileId&, const FileId&) = default;
};

// The part of the store a data file belongs to.
enum class Schema : std::uint8_t { Stream = 0, Series = 1, Docs = 2 };

struct FileIdHash {
  std::size_t operator()(const FileId& id) const noexcept {
    return std::hash<std::string_view>{}(id.key());
  }
};

}  // namespace oskel::bytes
