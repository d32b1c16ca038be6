#pragma once

// The index kinds and their names: one enum for the definitions that declare an index, the index
// set files that store one (the kind byte is the enum's value) and the tables that list them.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace oskel::value {

enum class IndexKind : std::uint8_t { Bitmap = 0, Hashmap4 = 1, BTree4 = 2 };

// The kinds' names in value order, spelled as definitions declare them.
inline constexpr std::array<std::string_view, 3> kIndexKindNames = {"bitmap", "hashmap4", "btree4"};

constexpr std::string_view index_kind_name(IndexKind kind) {
  return kIndexKindNames[static_cast<std::uint8_t>(kind)];
}

// The kind of a stored kind byte; nothing for a byte of no kind.
constexpr std::optional<IndexKind> index_kind_from_byte(std::uint8_t b) {
  if (b >= kIndexKindNames.size()) return std::nullopt;
  return static_cast<IndexKind>(b);
}

// "bitmap", "hashmap4", "btree4", matched byte for byte; nothing for any other spelling.
constexpr std::optional<IndexKind> index_kind_from_name(std::string_view name) {
  for (std::uint8_t i = 0; i < kIndexKindNames.size(); ++i) {
    if (kIndexKindNames[i] == name) return static_cast<IndexKind>(i);
  }
  return std::nullopt;
}

}  // namespace oskel::value
