/*
 * Turns follower-side enum values into fixed answers: a replicated file kind into its printable
 * name, and a numeric error code into a broad error category.
 */
#include "oskel/bytes/store/replication/follower/replication_follower_error.h"

namespace oskel::bytes {

std::string_view replicated_file_kind_name(ReplicatedFileKind kind) {
  switch (kind) {
    case ReplicatedFileKind::IngestBuf: return "IngestBuf";
    case ReplicatedFileKind::StableSpan: return "StableSpan";
    case ReplicatedFileKind::StableSpanIndexSet: return "StableSpanIndexSet";
    case ReplicatedFileKind::ColumnSpan: return "ColumnSpan";
  }
  // Reached only by a value that matches none of the cases above, such as one cast from an
  // out-of-range integer.
  return "Unknown";
}

ErrorCategory replication_follower_error_category(int code) {
  using K = ReplicationFollowerError::Kind;
  switch (static_cast<K>(code)) {
    case K::ReadMetadata:
    case K::Create:
    case K::Write:
    case K::Commit:
    case K::Rename:
    case K::Dirsync:
    case K::IndexSetCreate: return ErrorCategory::kIo;
    case K::InvalidSnapshotNumber:
    case K::InvalidKind:
    case K::InvalidOperation:
    case K::StableSpanMissing:
    case K::SetParam:
    case K::InProgress:
    case K::MissingManifest:
    case K::OperationAlreadyComplete:
    case K::AlreadyComplete:
    case K::Incomplete:
    case K::RequiredFullSyncManifest:
    case K::DifferentReplicationGroup:
    case K::IncompatibleVersion:
    case K::InvalidManifest: return ErrorCategory::kInvalidInput;
    // Kinds not listed above, such as OpenCheckpoint and WriteCheckpoint, count as internal, and
    // so does a code that is no enumerator.
    default: return ErrorCategory::kInternal;
  }
}

}  // namespace oskel::bytes
