#pragma once

// The file a replication operation is for: the leader's snapshot record of one ingest buffer,
// stable span, index set or column span. A follower that receives an operation for another file
// than the one it expects reports both targets in their diagnostic form, the kind's name followed
// by the record in parentheses.

#include <string>
#include <string_view>
#include <variant>

#include "oskel/bytes/store/replication/snapshot/snapshot_records.h"

namespace oskel::bytes {

class ReplicationTarget {
 public:
  using Record =
      std::variant<IngestBufSnapshot, StableSpanSnapshot, IndexSetSnapshot, ColumnSpanSnapshot>;

  explicit ReplicationTarget(Record record) : record_(std::move(record)) {}

  const Record& record() const { return record_; }
  // "IngestBuf", "StableSpan", "IndexSet" or "ColumnSpan".
  std::string_view kind_name() const;
  // "IngestBuf(IngestBufSnapshot { file_id: 7, ... })".
  std::string debug() const;

  friend bool operator==(const ReplicationTarget&, const ReplicationTarget&) = default;

 private:
  Record record_;
};

}  // namespace oskel::bytes
