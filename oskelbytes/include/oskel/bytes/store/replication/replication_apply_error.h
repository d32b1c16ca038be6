#pragma once

// The error of applying a replication snapshot on a follower, declared from its table (see
// oskel/std/error_table.h). Its sentences go to logs and to the cluster layer unchanged. A
// sentence never shows a carried cause, replication group id or version; those appear only in
// the debug form. Variants that wrap a lower error (a file error, an ingest buffer or index set
// error, a parameter, snapshot or checkpoint error) keep it as their cause.

#include <cstdint>
#include <filesystem>
#include <string>

#include "oskel/bytes/store/replication/replication_target.h"
#include "oskel/bytes/store/replication/snapshot_number.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// Category by variant: file errors are I/O, refusals of what the leader sent are invalid input,
// the rest internal.
ErrorCategory replication_apply_error_category(int code);
inline constexpr ErrorDomain kReplicationApplyDomain{"replication apply",
                                                     &replication_apply_error_category};

class ReplicationApplyError : public TableError<ReplicationApplyError> {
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
  };
  static constexpr const ErrorDomain& kDomain = kReplicationApplyDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"InvalidSnapshotNumber",
       "expected a replication operation for snapshot {expected} but got one for {got}",
       {"expected", "got"}},
      {"InvalidKind", "expected a replication operation for {expected} but got one for {got}",
       {"expected", "got"}},
      {"InvalidOperation", "received an invalid operation: {description}", {"description"}},
      {"ReadMetadata", "error reading file metadata", {}, ErrorDebugForm::kCause},
      {"Create", "error creating a file", {}, ErrorDebugForm::kCause},
      {"Write", "error writing to a file", {}, ErrorDebugForm::kCause},
      {"Commit", "error committing a file", {}, ErrorDebugForm::kCause},
      {"Rename", "error renaming a file", {}, ErrorDebugForm::kCause},
      {"Dirsync", "error syncing a directory", {}, ErrorDebugForm::kCause},
      {"IngestBufOpen", "error opening an ingest buffer from the live set", {},
       ErrorDebugForm::kCause},
      {"IngestBufCreate", "error creating an ingest buffer", {}, ErrorDebugForm::kCause},
      {"IngestBufAppend", "error appending to an ingest buffer", {}, ErrorDebugForm::kCause},
      {"IngestBufCommit", "error committing to an ingest buffer", {}, ErrorDebugForm::kCause},
      {"StableSpanMissing", "required stable span {id} is missing", {"id"}},
      {"IndexSetCreate", "error creating an index set", {}, ErrorDebugForm::kCause},
      {"SetParam", "error setting a param", {}, ErrorDebugForm::kCause},
      {"InProgress", "cannot set the manifest for a replication operation that's in progress"},
      {"MissingManifest", "a manifest must be set before operations can be applied"},
      {"OperationAlreadyComplete", "replication for {id} at path {path} is already complete",
       {"id", "path"}},
      {"BuildSnapshot", "error building the replication snapshot", {}, ErrorDebugForm::kCause},
      {"ApplySnapshot", "error applying the replication snapshot", {}, ErrorDebugForm::kCause},
      {"AlreadyComplete", "the replication write transaction is already complete"},
      {"Incomplete", "the replication operation hasn't been fully applied"},
      {"RequiredFullSyncManifest",
       "the replication requires state to be cleared and a full sync to proceed"},
      {"DifferentReplicationGroup",
       "the replication can't be completed because the leader is part of a different group",
       {"expected", "actual"}},
      {"IncompatibleVersion",
       "the replication can't be completed because the follower is an incompatible version to "
       "the leader",
       {"expected", "actual"}},
      {"OpenCheckpoint", "error attempting to open the checkpoint file", {},
       ErrorDebugForm::kCause},
      {"WriteCheckpoint", "error attempting to write the checkpoint file", {},
       ErrorDebugForm::kCause},
  };

  static ReplicationApplyError invalid_snapshot_number(SnapshotNumber expected,
                                                       SnapshotNumber got) {
    return {Kind::InvalidSnapshotNumber, {expected, got}};
  }
  static ReplicationApplyError invalid_kind(ReplicationTarget expected, ReplicationTarget got) {
    return {Kind::InvalidKind, {std::move(expected), std::move(got)}};
  }
  static ReplicationApplyError invalid_operation(std::string description) {
    return {Kind::InvalidOperation, {std::move(description)}};
  }
  // One of the variants that only wrap a lower error (ReadMetadata ... Dirsync, the ingest
  // buffer, index set, parameter, snapshot and checkpoint variants).
  static ReplicationApplyError wrapping(Kind kind, Error cause) {
    return {kind, {}, std::move(cause)};
  }
  static ReplicationApplyError stable_span_missing(u128 id) {
    return {Kind::StableSpanMissing, {id}};
  }
  static ReplicationApplyError operation_already_complete(u128 id, std::filesystem::path path) {
    return {Kind::OperationAlreadyComplete, {id, std::move(path)}};
  }
  static ReplicationApplyError different_replication_group(u128 expected, u128 actual) {
    return {Kind::DifferentReplicationGroup, {expected, actual}};
  }
  static ReplicationApplyError incompatible_version(std::string expected, std::string actual) {
    return {Kind::IncompatibleVersion, {std::move(expected), std::move(actual)}};
  }
  // A variant that carries nothing (InProgress, MissingManifest, AlreadyComplete, Incomplete,
  // RequiredFullSyncManifest).
  static ReplicationApplyError plain(Kind kind) { return {kind}; }

 private:
  friend TableError;
  using TableError::TableError;
};

}  // namespace oskel::bytes
