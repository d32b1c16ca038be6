#pragma once

// Errors of replicating files between a leader and its followers.
// Declared from its table (see oskel/std/error_table.h); a wrapped lower error is the cause,
// never part of the sentence.

#include <cstdint>
#include <string>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kReplicationDomain{"replication", ErrorCategory::kInternal};

class ReplicationError : public TableError<ReplicationError> {
 public:
  enum class Kind : int {
    ReadMetadata,
    IngestBufOpen,
    StableSpanOpen,
    IndexSetOpen,
    ColumnSpanOpen,
    InProgress,
    Cancelled,
    InvalidChunkRange,
    InvalidManifestDifferentInstance,
    InvalidManifestDifferentGroup,
    InvalidSchema,
    AlreadyComplete,
    BuildSnapshot,
    ApplySnapshot,
    LeaderState,
    FollowerState,
    NextClusterGeneration,
  };
  static constexpr const ErrorDomain& kDomain = kReplicationDomain;
  static constexpr auto kCause = ErrorDebugForm::kCause;
  static constexpr ErrorVariant kVariants[] = {
      {"ReadMetadata", "error reading file metadata", {}, kCause},
      {"IngestBufOpen", "error opening an ingest buffer", {}, kCause},
      {"StableSpanOpen", "error opening a stable span", {}, kCause},
      {"IndexSetOpen", "error opening an index set", {}, kCause},
      {"ColumnSpanOpen", "error opening a column span", {}, kCause},
      {"InProgress", "cannot begin or alter a replication exchange that's already in progress"},
      {"Cancelled", "replication exchange was cancelled"},
      {"InvalidChunkRange", "the chunk range can't be resized"},
      {"InvalidManifestDifferentInstance", "the updated manifest isn't for the same instance"},
      {"InvalidManifestDifferentGroup",
       "the updated manifest isn't for the same replication group"},
      {"InvalidSchema", "the {schema} schema is not valid for {kind}", {"schema", "kind"}},
      {"AlreadyComplete", "the replication read transaction is already complete"},
      {"BuildSnapshot", "error building the replicated snapshot", {}, kCause},
      {"ApplySnapshot", "error applying the replicated snapshot", {}, kCause},
      {"LeaderState", "error getting the state of the leader", {}, kCause},
      {"FollowerState", "error getting the state of a follower", {}, kCause},
      {"NextClusterGeneration", "error getting the next cluster generation", {}, kCause},
  };
  explicit ReplicationError(Kind k) : TableError(k) {}
  ReplicationError(Kind k, Error cause) : TableError(k, {}, std::move(cause)) {}
  // `schema` and `kind` as the caller names them (e.g. "docs", "stable span").
  static ReplicationError invalid_schema(std::string schema, std::string kind) {
    return ReplicationError(Kind::InvalidSchema,
                            {ErrorText{std::move(schema)}, ErrorText{std::move(kind)}});
  }

 private:
  ReplicationError(Kind k, std::vector<ErrorValue> values) : TableError(k, std::move(values)) {}
};

}  // namespace oskel::bytes
