#pragma once

// The position of a replication snapshot: the store's model counter and its write-operation
// counter at the moment the snapshot was taken. Shown as the two counters joined by ":".

#include <compare>
#include <cstdint>
#include <string>

namespace oskel::bytes {

struct SnapshotNumber {
  std::uint64_t model = 0;
  std::uint64_t write_ops = 0;

  friend bool operator==(const SnapshotNumber&, const SnapshotNumber&) = default;
  friend auto operator<=>(const SnapshotNumber&, const SnapshotNumber&) = default;

  // "3:7"
  std::string debug() const { return std::to_string(model) + ":" + std::to_string(write_ops); }
};

}  // namespace oskel::bytes
