#pragma once

// What a record-by-record walk of a damaged key-value store file can still read back, for the
// repair of a file that its replay refuses. The walk applies transactions as the replay does, but
// passes over a record that fails its checks instead of stopping: a record whose length fields
// still frame it is stepped over (its key, when that field is intact, counts as lost), and bytes
// that no longer frame records are skipped up to the next chain of intact records that ends in a
// commit marker. Operations that no commit marker follows are never applied.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "oskel/bytes/persistent/key_value_store/frame.h"
#include "oskel/bytes/persistent/key_value_store/key.h"

namespace oskel::bytes {

struct KeyValueSalvage {
  // The identifier and meta frame, [0, header_end), when they read back sound; 0 when not.
  std::uint64_t header_end = 0;
  // The committed value of every key whose last committed change read back sound.
  std::map<StoreKey, Bytes> entries;
  // Keys whose last committed change is a damaged record: their value is not known.
  std::set<StoreKey> lost;
  // Where each damaged stretch of the file begins, in file order.
  std::vector<std::uint64_t> damaged;
};

KeyValueSalvage salvage_key_value_bytes(std::span<const std::uint8_t> file);

}  // namespace oskel::bytes
