#pragma once

// The follower's side of replication: planning, applying a leader's manifest operations to its
// own files, and committing them to the kernel. Declared from its table (see
// oskel/std/error_table.h); a variant that wraps a lower error (an I/O error naming its path, the
// live set's, the ingest buffer's or its writer's, the parameter error, the checkpoint's key-value
// store's, or a kernel error) shows only its own sentence and keeps the lower error as its cause.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/bytes/store/kernel/file_id.h"
#include "oskel/bytes/store/replication/snapshot/replication_target.h"
#include "oskel/bytes/store/replication/snapshot/snapshot_number.h"
#include "oskel/bytes/store/replication/snapshot/snapshot_records.h"
#include "oskel/bytes/store/kernel/transactions/kernel_error.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// The four kinds of file a replication operation is about.
enum class ReplicatedFileKind : std::uint8_t {
  IngestBuf,
  StableSpan,
  StableSpanIndexSet,
  ColumnSpan
};

// "IngestBuf", "StableSpan", "StableSpanIndexSet", "ColumnSpan".
std::string_view replicated_file_kind_name(ReplicatedFileKind kind);

// A file kind carried by an error; shown by its name both ways.
struct ReplicatedFileKindValue {
  ReplicatedFileKind kind = ReplicatedFileKind::IngestBuf;
  std::string debug() const { return std::string(replicated_file_kind_name(kind)); }
  friend bool operator==(const ReplicatedFileKindValue&, const ReplicatedFileKindValue&) = default;
};

// A replication group carried by an error: "ReplicationGroupId(<decimal>)".
using ReplicationGroupIdValue = ReplicationGroupId;

ErrorCategory replication_follower_error_category(int code);
inline constexpr ErrorDomain kReplicationFollowerDomain{"replication follower",
                                                        &replication_follower_error_category};

class ReplicationFollowerError : public TableError<ReplicationFollowerError> {
 public:
  enum class Kind : int {
    InvalidSnapshotNumber,
    InvalidKind,
    InvalidOperation,
    ReadMetadata,
    Create,
    Write,
    Commit,
    Rename,
    Dirsync,
    IngestBufOpen,
    IngestBufCreate,
    IngestBufAppend,
    IngestBufCommit,
    StableSpanMissing,
    IndexSetCreate,
    SetParam,
    InProgress,
    MissingManifest,
    OperationAlreadyComplete,
    BuildSnapshot,
    ApplySnapshot,
    AlreadyComplete,
    Incomplete,
    RequiredFullSyncManifest,
    DifferentReplicationGroup,
    IncompatibleVersion,
    OpenCheckpoint,
    WriteCheckpoint,
    InvalidManifest,
    NoLiveSet,
  };
  static constexpr const ErrorDomain& kDomain = kReplicationFollowerDomain;
  static constexpr auto kCause = ErrorDebugForm::kCause;
  static constexpr ErrorVariant kVariants[] = {
      {"InvalidSnapshotNumber",
       "expected a replication operation for snapshot {expected} but got one for {got}",
       {"expected", "got"}},
      {"InvalidKind",
       "expected a replication operation for {expected} but got one for {got}",
       {"expected", "got"}},
      {"InvalidOperation", "received an invalid operation: {description}", {"description"}},
      {"ReadMetadata", "error reading file metadata", {}, kCause},
      {"Create", "error creating a file", {}, kCause},
      {"Write", "error writing to a file", {}, kCause},
      {"Commit", "error committing a file", {}, kCause},
      {"Rename", "error renaming a file", {}, kCause},
      {"Dirsync", "error syncing a directory", {}, kCause},
      {"IngestBufOpen", "error opening an ingest buffer from the live set", {}, kCause},
      {"IngestBufCreate", "error creating an ingest buffer", {}, kCause},
      {"IngestBufAppend", "error appending to an ingest buffer", {}, kCause},
      {"IngestBufCommit", "error committing to an ingest buffer", {}, kCause},
      {"StableSpanMissing", "required stable span {id} is missing", {"id"}},
      {"IndexSetCreate", "error creating an index set", {}, kCause},
      {"SetParam", "error setting a param", {}, kCause},
      {"InProgress", "cannot set the manifest for a replication operation that's in progress"},
      {"MissingManifest", "a manifest must be set before operations can be applied"},
      {"OperationAlreadyComplete",
       "replication for {id} at path {path} is already complete",
       {"id", "path"}},
      {"BuildSnapshot", "error building the replication snapshot", {}, kCause},
      {"ApplySnapshot", "error applying the replication snapshot", {}, kCause},
      {"AlreadyComplete", "the replication write transaction is already complete"},
      {"Incomplete", "the replication operation hasn't been fully applied"},
      {"RequiredFullSyncManifest",
       "the replication requires state to be cleared and a full sync to proceed"},
      // The two groups and the two versions show only in the debug form.
      {"DifferentReplicationGroup",
       "the replication can't be completed because the leader is part of a different group",
       {"expected", "actual"}},
      {"IncompatibleVersion",
       "the replication can't be completed because the follower is an incompatible version to "
       "the leader",
       {"expected", "actual"}},
      {"OpenCheckpoint", "error attempting to open the checkpoint file", {}, kCause},
      {"WriteCheckpoint", "error attempting to write the checkpoint file", {}, kCause},
      {"InvalidManifest", "received an invalid manifest: {description}", {"description"}},
      // The cause under IngestBufOpen when the store keeps no live set to append through.
      {"NoLiveSet", "no live set holds the buffer"},
  };

  // A variant without fields.
  explicit ReplicationFollowerError(Kind k) : TableError(k) {}
  // A variant that wraps a lower error.
  ReplicationFollowerError(Kind k, Error cause) : TableError(k, {}, std::move(cause)) {}
  // A variant that wraps a kernel error (BuildSnapshot, ApplySnapshot).
  ReplicationFollowerError(Kind k, const KernelError& cause)
      : ReplicationFollowerError(k, cause.to_error()) {}

  static ReplicationFollowerError invalid_snapshot_number(std::uint64_t expected,
                                                          std::uint64_t got) {
    return {Kind::InvalidSnapshotNumber, {expected, got}};
  }
  static ReplicationFollowerError invalid_kind(ReplicatedFileKind expected,
                                               ReplicatedFileKind got) {
    return {Kind::InvalidKind, {ReplicatedFileKindValue{expected}, ReplicatedFileKindValue{got}}};
  }
  // The same two variants carrying what the follower compared in full: snapshot numbers, shown
  // as "model:write_ops" ("... for snapshot 3:7 but got one for 3:9"), and operation targets,
  // shown with their snapshot records.
  static ReplicationFollowerError invalid_snapshot_number(SnapshotNumber expected,
                                                          SnapshotNumber got) {
    return {Kind::InvalidSnapshotNumber, {expected, got}};
  }
  static ReplicationFollowerError invalid_kind(ReplicationTarget expected, ReplicationTarget got) {
    return {Kind::InvalidKind, {std::move(expected), std::move(got)}};
  }
  static ReplicationFollowerError invalid_operation(std::string_view description) {
    return {Kind::InvalidOperation, {std::string(description)}};
  }
  // A manifest whose records or outcome the store cannot hold; nothing of it is applied.
  static ReplicationFollowerError invalid_manifest(std::string_view description) {
    return {Kind::InvalidManifest, {std::string(description)}};
  }
  static ReplicationFollowerError stable_span_missing(FileId id) {
    return {Kind::StableSpanMissing, {id.to_u128()}};
  }
  static ReplicationFollowerError operation_already_complete(FileId id,
                                                             std::filesystem::path path) {
    return {Kind::OperationAlreadyComplete, {id.to_u128(), std::move(path)}};
  }
  static ReplicationFollowerError different_replication_group(u128 expected, u128 actual) {
    return {Kind::DifferentReplicationGroup,
            {ReplicationGroupIdValue{expected}, ReplicationGroupIdValue{actual}}};
  }
  // Versions as their text (e.g. "3" or "1.4").
  static ReplicationFollowerError incompatible_version(std::string_view expected,
                                                       std::string_view actual) {
    return {Kind::IncompatibleVersion, {std::string(expected), std::string(actual)}};
  }

  // The file id a StableSpanMissing or OperationAlreadyComplete names.
  FileId file_id() const { return FileId::from_u128(value_or<u128>(0)); }

 private:
  ReplicationFollowerError(Kind k, std::vector<ErrorValue> values)
      : TableError(k, std::move(values)) {}
  friend TableError;
};

}  // namespace oskel::bytes
