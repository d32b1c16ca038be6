#pragma once

// The leader's side of a replication exchange: serving a follower's fetches, building and
// applying snapshots, and the exchange's own bookkeeping. Declared from its table (see
// oskel/std/error_table.h); a variant that wraps a lower error (an I/O error naming its path, or a
// kernel error) shows only its own sentence and keeps the lower error as its cause.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/bytes/store/kernel/transactions/kernel_error.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

ErrorCategory replication_leader_error_category(int code);
inline constexpr ErrorDomain kReplicationLeaderDomain{"replication leader",
                                                      &replication_leader_error_category};

class ReplicationLeaderError : public TableError<ReplicationLeaderError> {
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
  static constexpr const ErrorDomain& kDomain = kReplicationLeaderDomain;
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

  // A variant without fields.
  explicit ReplicationLeaderError(Kind k) : TableError(k) {}
  // A variant that wraps a lower error.
  ReplicationLeaderError(Kind k, Error cause) : TableError(k, {}, std::move(cause)) {}
  // A variant that wraps a kernel error.
  ReplicationLeaderError(Kind k, const KernelError& cause)
      : ReplicationLeaderError(k, cause.to_error()) {}

  // `schema` is "stream", "series" or "docs"; `kind` is "ingest buffers", "stable spans" or
  // "column spans".
  static ReplicationLeaderError invalid_schema(std::string_view schema, std::string_view kind) {
    return {Kind::InvalidSchema, {std::string(schema), std::string(kind)}};
  }

  // The schema and the kind an InvalidSchema names.
  std::string schema() const { return value_or<std::string>(0); }
  std::string schema_kind() const { return value_or<std::string>(1); }

 private:
  ReplicationLeaderError(Kind k, std::vector<ErrorValue> values)
      : TableError(k, std::move(values)) {}
  friend TableError;
};

// A fetch or an operation of an exchange naming a file the leader does not hold (or not as
// named): the follower read it from a snapshot the leader never sent, so it is the peer's fault,
// invalid input. Ids are shown in decimal. Each kind keeps its number: new ones go last.
inline constexpr ErrorDomain kReplicationFetchDomain{"replication fetch",
                                                     ErrorCategory::kInvalidInput};

class ReplicationFetchError : public TableError<ReplicationFetchError> {
 public:
  enum class Kind : int {
    MissingIngestBuf,
    MissingStableSpan,
    MissingColumnSpan,
    NoIndexSet,
    IndexSetMismatch,
  };
  static constexpr const ErrorDomain& kDomain = kReplicationFetchDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"MissingIngestBuf", "missing ingest buf {id}", {"id"}},
      {"MissingStableSpan", "missing stable span {id}", {"id"}},
      {"MissingColumnSpan", "missing column span {id}", {"id"}},
      {"NoIndexSet", "the stable span doesn't have an index set"},
      {"IndexSetMismatch", "the fetched index set doesn't match the operation"},
  };
  static ReplicationFetchError missing_ingest_buf(u128 id) {
    return {Kind::MissingIngestBuf, {id}};
  }
  static ReplicationFetchError missing_stable_span(u128 id) {
    return {Kind::MissingStableSpan, {id}};
  }
  static ReplicationFetchError missing_column_span(u128 id) {
    return {Kind::MissingColumnSpan, {id}};
  }
  // The span an index set operation names holds no index set, or another one than named.
  static ReplicationFetchError no_index_set() { return ReplicationFetchError(Kind::NoIndexSet); }
  static ReplicationFetchError index_set_mismatch() {
    return ReplicationFetchError(Kind::IndexSetMismatch);
  }

 private:
  friend TableError;
  using TableError::TableError;
};

}  // namespace oskel::bytes
