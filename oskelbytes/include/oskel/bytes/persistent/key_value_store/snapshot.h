#pragma once

// The in-memory view of a key-value store file: every live key and where its current value lies.
// A snapshot is shared with readers and never changed while another share exists: the store
// replaces it copy-on-write (a copy shares the map's sorted base and copies only the changes
// layered on it since).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "oskel/bytes/persistent/key_value_store/frame.h"
#include "oskel/bytes/persistent/key_value_store/key.h"
#include "oskel/bytes/persistent/key_value_store/snapshot_map.h"

namespace oskel::bytes {

// One committed change, in order: a put with its value's location, or a delete.
struct KeyValueCommittedEntry {
  StoreKey key;
  std::optional<ValueLocation> put;  // none: delete

  static KeyValueCommittedEntry make_put(StoreKey k, ValueLocation l) {
    return {std::move(k), std::move(l)};
  }
  static KeyValueCommittedEntry make_delete(StoreKey k) { return {std::move(k), std::nullopt}; }
};

class KeyValueSnapshot {
 public:
  // A sorted array shared by every copy, under an overlay of later changes: see snapshot_map.h.
  using Map = KeyValueSnapshotMap;
  // The store's slot; readers hold shares of it as pointers to const.
  using Slot = std::shared_ptr<KeyValueSnapshot>;

  std::optional<ByteRange> meta;  // the meta records in the file
  std::filesystem::path path;     // the file
  std::uint64_t applied = 0;      // file offset up to which transactions are reflected
  Map entries;

  // Applies the committed entries of the file range [from, to) in order. Copies the snapshot
  // first when other shares of it exist. Stops the program when `from` is not `applied` or the
  // range moves backwards.
  static void apply(Slot& slot, std::uint64_t from, std::uint64_t to,
                    std::vector<KeyValueCommittedEntry>&& committed);
  // Replaces the contents with those of a checkpoint written to a new file (its puts, in key
  // order, become the map's base at once).
  static void apply_checkpoint(Slot& slot, std::filesystem::path new_path,
                               std::optional<ByteRange> new_meta, bool unexpected_incoming,
                               std::uint64_t new_end,
                               std::vector<KeyValueCommittedEntry>&& entries);

  // Applies one committed entry to the map (put inserts or replaces, delete removes).
  static void apply_entry(Map& map, KeyValueCommittedEntry&& e);

 private:
  static KeyValueSnapshot& make_unique(Slot& slot);
};

}  // namespace oskel::bytes
