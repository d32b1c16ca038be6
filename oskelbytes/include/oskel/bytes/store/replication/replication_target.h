#pragma once

// The file a replication operation writes: its kind, and the leader's snapshot record of that
// file. The records themselves belong to the snapshot exchange; what a follower needs of them
// here is only their structured form, which the exchange hands over as text.

#include <cstdint>
#include <string>
#include <string_view>

namespace oskel::bytes {

class ReplicationTarget {
 public:
  enum class Kind : std::uint8_t { IngestBuf = 0, StableSpan = 1, IndexSet = 2, ColumnSpan = 3 };

  ReplicationTarget(Kind kind, std::string record) : kind_(kind), record_(std::move(record)) {}

  Kind kind() const { return kind_; }
  // The snapshot record's structured form, e.g. "IngestBufSnapshot { id: 5, len: 10 }".
  const std::string& record() const { return record_; }

  // "IngestBuf", "StableSpan", "IndexSet", "ColumnSpan".
  static std::string_view kind_name(Kind kind);
  // The kind name with the record in parentheses: "IngestBuf(IngestBufSnapshot { id: 5 })".
  std::string debug() const;

  friend bool operator==(const ReplicationTarget&, const ReplicationTarget&) = default;

 private:
  Kind kind_;
  std::string record_;
};

}  // namespace oskel::bytes
