/*
 * Builds the key range for a prefix, tests keys against ranges and hashes keys.
 */
#include "oskel/bytes/persistent/key_value_store/key.h"

#include <functional>
#include <string>

namespace oskel::bytes {

// Spans the keys made of the prefix and exactly 16 more bytes, from all zeros to all 0xFF, with
// both ends included. The bare prefix sorts before the lower bound and is outside the range.
StoreKeyRange StoreKey::prefix_range(std::string_view prefix) {
  std::string lo(prefix);
  lo.append(16, '\0');
  std::string hi(prefix);
  hi.append(16, '\xFF');
  return StoreKeyRange{StoreKeyBound::included(StoreKey::from_bytes(lo)),
                       StoreKeyBound::included(StoreKey::from_bytes(hi))};
}

std::size_t StoreKeyHash::operator()(const StoreKey& k) const noexcept {
  // FNV-1a over the 8 length bytes and the key bytes.
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](std::uint8_t b) {
    h ^= b;
    h *= 0x100000001b3ull;
  };
  const std::uint64_t n = k.size();
  for (int i = 0; i < 8; ++i) mix(static_cast<std::uint8_t>(n >> (8 * i)));
  for (std::uint8_t b : k.as_bytes()) mix(b);
  return static_cast<std::size_t>(h);
}

bool StoreKeyRange::contains(const StoreKey& k) const {
  // The start bound can only reject a key; one that passes is decided by the end bound.
  switch (start.kind) {
    case StoreKeyBound::Kind::kIncluded:
      if (StoreKey::cmp(k, start.key) < 0) return false;
      break;
    case StoreKeyBound::Kind::kExcluded:
      if (StoreKey::cmp(k, start.key) <= 0) return false;
      break;
    case StoreKeyBound::Kind::kUnbounded: break;
  }
  switch (end.kind) {
    case StoreKeyBound::Kind::kIncluded: return StoreKey::cmp(k, end.key) <= 0;
    case StoreKeyBound::Kind::kExcluded: return StoreKey::cmp(k, end.key) < 0;
    case StoreKeyBound::Kind::kUnbounded: return true;
  }
  // Reached only when the end's kind is none of the listed values.
  return true;
}

}  // namespace oskel::bytes
