/*
 * Sorts leader error codes into I/O, cancelled, invalid input and internal, so that a cancelled
 * exchange can be told from a real failure.
 */
#include "oskel/bytes/store/replication/leader/replication_leader_error.h"

namespace oskel::bytes {

ErrorCategory replication_leader_error_category(int code) {
  using K = ReplicationLeaderError::Kind;
  switch (static_cast<K>(code)) {
    case K::ReadMetadata:
    case K::IngestBufOpen:
    case K::StableSpanOpen:
    case K::IndexSetOpen:
    case K::ColumnSpanOpen: return ErrorCategory::kIo;
    case K::Cancelled: return ErrorCategory::kCancelled;
    case K::InProgress:
    case K::InvalidChunkRange:
    case K::InvalidManifestDifferentInstance:
    case K::InvalidManifestDifferentGroup:
    case K::InvalidSchema:
    case K::AlreadyComplete: return ErrorCategory::kInvalidInput;
    // Takes FollowerState, LeaderState, BuildSnapshot and ApplySnapshot, as well as unknown codes.
    default: return ErrorCategory::kInternal;
  }
}

}  // namespace oskel::bytes
