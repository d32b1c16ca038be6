#pragma once

// hashmap4: an on-disk map from u32 keys to lists of u32 values, read in place. Every number is a
// u32 little-endian; offsets are byte offsets from the start of the map.
//
//   bucket table   B words, word b = offset of bucket b's data (so the first word is 4B)
//   bucket b       e_b value offsets, then e_b keys (ascending), then the values of its entries
//
// B = K / 8 for K >= 8 keys, else 1; key k lives in bucket k mod B. A bucket with no key holds one
// placeholder entry (key 0, no values). An entry's values run to the next entry's value offset,
// or the next bucket's offset, or the end of the map. A saturated entry holds the single value
// 0xFFFFFFFF. The map's length is stored by the enclosing format.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "oskel/std/endian.h"

namespace oskel::bytes {

inline constexpr std::uint32_t kDiskMapSaturated = 0xFFFFFFFFu;

struct DiskMap4BuilderEntry {
  boost::unordered_flat_set<std::uint32_t> values;
  bool saturated = false;
  friend bool operator==(const DiskMap4BuilderEntry&, const DiskMap4BuilderEntry&) = default;
};

class DiskMap4Builder {
 public:
  // The saturation limit from the size in bytes of the data to be indexed.
  explicit DiskMap4Builder(std::uint64_t data_size);
  // A builder with an explicit limit (at least 1).
  static DiskMap4Builder with_limit(std::uint64_t max_values_per_hash);

  // Adds a value under the saturation rule: an entry holding n values accepts another while
  // (n < 10 ? 1 : n / 10) is below the limit, else it saturates.
  void insert(std::uint32_t key, std::uint32_t value);
  // Inserts every value of `other` (ascending keys) under this builder's limit; a saturated entry
  // of `other` saturates this builder's entry.
  void merge(DiskMap4Builder&& other);

  std::uint64_t max_values_per_hash() const { return max_values_per_hash_; }
  const std::map<std::uint32_t, DiskMap4BuilderEntry>& entries() const { return entries_; }
  std::map<std::uint32_t, DiskMap4BuilderEntry>& mutable_entries() { return entries_; }
  bool empty() const { return entries_.empty(); }

  // The serialised length of the map.
  std::uint64_t encoded_len() const;
  // Appends the map; the count appended. Consumes the builder's contents.
  std::size_t write_to(std::vector<std::uint8_t>& out) &&;
  std::vector<std::uint8_t> into_bytes() &&;

  friend bool operator==(const DiskMap4Builder&, const DiskMap4Builder&) = default;

 private:
  DiskMap4Builder() = default;
  std::map<std::uint32_t, DiskMap4BuilderEntry> entries_;
  std::uint64_t max_values_per_hash_ = 1;
};

// Reads a hashmap4 layout in place. Lookups never fail: an absent key, or one whose offsets point
// outside the map, has no values.
class DiskMap4View {
 public:
  explicit DiskMap4View(std::span<const std::uint8_t> map) : map_(map) {}

  std::uint32_t bucket_count() const;

  // Where the values of `key` lie as its bucket records them: byte offsets [from, to) of the
  // map. `to` is not checked against `from` or the map's length, so that a reader chooses how to
  // treat an entry that runs past the end. None when the key is absent or the bucket's words lie
  // outside the map.
  struct Entry {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
  };
  std::optional<Entry> locate(std::uint32_t key) const { return locate(key, bucket_count()); }

  // The same walk telling an absent key from a bucket whose words do not lie inside the map.
  struct Probe {
    enum class State : std::uint8_t { Absent, Found, Damaged };
    State state = State::Absent;
    Entry entry;
  };
  Probe probe(std::uint32_t key, std::uint32_t bucket_count) const;
  // The same walk with the bucket count known already (a reader that keeps it beside the map).
  std::optional<Entry> locate(std::uint32_t key, std::uint32_t bucket_count) const;

  // The values stored under `key` (their words, little-endian), or nothing when absent or when
  // the entry does not lie inside the map.
  std::optional<std::span<const std::uint8_t>> find(std::uint32_t key) const;
  // Values as numbers.
  std::optional<std::vector<std::uint32_t>> values(std::uint32_t key) const;

 private:
  // Inline: a dictionary lookup reads a handful of words for every piece it matches.
  std::optional<std::uint32_t> word(std::uint64_t offset) const {
    return read_le<std::uint32_t>(map_, static_cast<std::size_t>(offset));
  }
  std::span<const std::uint8_t> map_;
};

// The bitmap index kind's output: nothing when no bit is set, the single byte 0xFF when all
// `nbits` bits are set, else ceil(nbits / 8) bytes of page bits, page 8k+j in byte k at bit 7-j
// (the first page is the high-order bit of the first byte).
std::vector<std::uint8_t> bitmap_index_output(std::span<const std::uint32_t> words,
                                              std::uint64_t nbits);

}  // namespace oskel::bytes
