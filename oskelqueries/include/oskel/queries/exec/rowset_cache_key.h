#pragma once

// The rowset cache key of a storage partition: the SHA-256 digest of a canonical text of the
// stored pieces the partition covers, so that a cached rowset is replayed only over exactly the
// same stored data. The text lists the entries in canonical order (by identifier, then id range,
// then byte range; absent ranges first), separated by ", ", each as its decimal identifier with
// " id[{start}..{end}]" and " bytes[{start}..{end}]" when present, then " @{start}..{end}" with
// the partition's overall range. The caller's entry order never changes the key.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "oskel/std/u128.h"

namespace oskel::queries {

struct RowsetCacheKeyEntry {
  struct IdRange {
    u128 start = 0;
    u128 end = 0;
    friend auto operator<=>(const IdRange&, const IdRange&) = default;
  };
  struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend auto operator<=>(const ByteRange&, const ByteRange&) = default;
  };
  u128 id = 0;
  std::optional<IdRange> id_range;
  std::optional<ByteRange> byte_range;
};

struct RowsetCacheKeySource {
  std::vector<RowsetCacheKeyEntry> entries;
  u128 start = 0;
  u128 end = 0;
};

// The 32-byte key; cannot fail.
std::vector<std::uint8_t> rowset_cache_key(const RowsetCacheKeySource& source);

// The canonical text that `rowset_cache_key` digests.
std::string rowset_cache_key_text(const RowsetCacheKeySource& source);

// Whether a partition whose overall range ends at `end` may be cached under the environment's
// bound S: only with S, and only when end <= S * 2^64 - 3,000,000,000 (unsigned 128-bit).
bool partition_cacheable(std::optional<std::uint64_t> bound, u128 end);

}  // namespace oskel::queries
