/*
 * Sorts the kinds of a failed apply into three categories: the file-work kinds become I/O errors,
 * those about the snapshot, operation, group or version become invalid input, and a code in
 * neither list counts as internal.
 */
#include "oskel/bytes/store/replication/replication_apply_error.h"

namespace oskel::bytes {

ErrorCategory replication_apply_error_category(int code) {
  using Kind = ReplicationApplyError::Kind;
  switch (static_cast<Kind>(code)) {
    case Kind::ReadMetadata:
    case Kind::Create:
    case Kind::Write:
    case Kind::Commit:
    case Kind::Rename:
    case Kind::Dirsync:
      return ErrorCategory::kIo;
    case Kind::InvalidSnapshotNumber:
    case Kind::InvalidKind:
    case Kind::InvalidOperation:
    case Kind::DifferentReplicationGroup:
    case Kind::IncompatibleVersion:
    case Kind::RequiredFullSyncManifest:
      return ErrorCategory::kInvalidInput;
    default:
      return ErrorCategory::kInternal;
  }
}

}  // namespace oskel::bytes
