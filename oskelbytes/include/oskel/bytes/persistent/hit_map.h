#pragma once

// Hit maps: one bit per 4096-byte page of a stable span, set when the page holds the start of a
// record that matched a condition. The bitmap index kind stores one per declared index, the
// stable span reader scans a span through one, and `HitMapPrefetch` asks the operating system to
// read ahead the pages the reader will reach next.
//
// The index kinds' builders are in index_set/kind_builders.h.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "oskel/bytes/persistent/diskmap.h"
#include "oskel/bytes/persistent/serial_value.h"
#include "oskel/std/platform/mapped_region.h"
#include "oskel/std/error.h"
#include "oskel/std/option_cell.h"

namespace oskel::bytes {

inline constexpr std::uint64_t kHitMapPageSize = 4096;

// Bit i is bit (i mod 32) of word i / 32. Indexes at or above nbits are out of bounds.
class BitVector {
 public:
  BitVector() = default;
  explicit BitVector(std::uint64_t nbits) : storage_((nbits + 31) / 32, 0), nbits_(nbits) {}
  BitVector(std::vector<std::uint32_t> storage, std::uint64_t nbits)
      : storage_(std::move(storage)), nbits_(nbits) {}

  std::uint64_t len() const { return nbits_; }
  const std::vector<std::uint32_t>& storage() const { return storage_; }
  // Out-of-bounds access stops the program.
  bool get(std::uint64_t i) const;
  void set(std::uint64_t i, bool value = true);
  std::uint64_t count_ones() const;
  // The next set bit after `i` (strictly above it), or nothing.
  std::optional<std::uint64_t> next_set_after(std::uint64_t i) const;
  // The previous set bit below `i` (strictly below it), or nothing.
  std::optional<std::uint64_t> prev_set_before(std::uint64_t i) const;

  SerialValue serialize() const;
  static Result<BitVector> deserialize(const SerialValue& v);

  friend bool operator==(const BitVector&, const BitVector&) = default;

 private:
  std::vector<std::uint32_t> storage_;
  std::uint64_t nbits_ = 0;
};

// The page count a hit map of a span of `file_len` bytes has.
inline std::uint64_t hit_map_pages(std::uint64_t file_len) {
  return (file_len + kHitMapPageSize - 1) / kHitMapPageSize;
}

// A map is sparse when fewer than 30% of its bits are set (a one-bit map with its bit clear is
// sparse); a reader plans read-ahead from the start of its scan only through a sparse map.
inline bool hit_map_sparse(const BitVector& hits) {
  return hits.count_ones() * 10 < hits.len() * 3;
}

class HitMapBuilder {
 public:
  HitMapBuilder() = default;
  explicit HitMapBuilder(BitVector hits) : hits_(std::move(hits)) {}

  // Sets bit `index` (stops the program when the cell is empty).
  void record_hit(std::uint64_t index) { hits_.get_mut().set(index); }
  OptionCell<BitVector>& hits() { return hits_; }
  const OptionCell<BitVector>& hits() const { return hits_; }

  // Fails with "attempt to serialize an empty cell" when the cell is empty.
  Result<SerialValue> serialize() const;
  static Result<HitMapBuilder> deserialize(const SerialValue& v);

 private:
  OptionCell<BitVector> hits_;
};

// Read-ahead planning of a stable span reader that reads through a hit map.
struct HitMapPrefetch {
  bool has_frontier = false;
  std::uint64_t frontier = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // inclusive page ranges
  std::uint64_t records_seen = 0;
  std::uint64_t bytes_seen = 0;

  // Plans the windows of the next hits from `page` on (or back from it), prefetches them, and
  // returns the (has_frontier, frontier) to store back.
  std::pair<bool, std::uint64_t> plan(bool backward, const platform::MappedRegion& view,
                                      const BitVector& hits, std::uint64_t page);
  // The same planning without touching a view (the view length is given).
  std::pair<bool, std::uint64_t> plan_ranges(bool backward, std::uint64_t view_len,
                                             const BitVector& hits, std::uint64_t page);
};

// Asks the operating system to read the listed page ranges of the view; never fails.
void prefetch_page_ranges(const platform::MappedRegion& view,
                          std::span<const std::pair<std::uint64_t, std::uint64_t>> ranges);

}  // namespace oskel::bytes
