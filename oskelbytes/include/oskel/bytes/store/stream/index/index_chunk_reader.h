#pragma once

// The listing of a store's indexes: one entry per index of the store model, collected into a
// queue when the reader is opened and handed out one at a time through the reader's current
// slot. The storage-side table of indexes turns each current entry into a row.

#include <cstdint>
#include <deque>
#include <vector>

#include "oskel/std/u128.h"

namespace oskel::bytes {

// The kind byte that marks "no entry".
inline constexpr std::uint8_t kNoIndexEntryKind = 255;

struct IndexChunkEntry {
  u128 index_id = 0;
  std::uint8_t kind = kNoIndexEntryKind;
  std::uint64_t size_bytes = 0;

  bool empty() const { return kind == kNoIndexEntryKind; }
  friend bool operator==(const IndexChunkEntry&, const IndexChunkEntry&) = default;
};

class IndexChunkReader {
 public:
  // The reader over the entries the store model lists, in queue order; the slot starts empty.
  explicit IndexChunkReader(std::vector<IndexChunkEntry> entries)
      : queue_(entries.begin(), entries.end()) {}

  // Moves the next queued entry into the current slot: true when the slot now holds one, false
  // at the end (the slot is then empty, whatever it held before). An entry of the "no entry"
  // kind ends the listing as well. The queue only shrinks, so after false it stays false.
  bool next();

  // The current entry; its kind is kNoIndexEntryKind when the slot is empty.
  const IndexChunkEntry& current() const { return current_; }
  std::size_t queued() const { return queue_.size(); }

 private:
  std::deque<IndexChunkEntry> queue_;
  IndexChunkEntry current_;
};

}  // namespace oskel::bytes
