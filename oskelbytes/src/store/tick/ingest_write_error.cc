/*
 * Sorts a tick write failure's code into a broad category by its kind; a code with no case of its
 * own counts as internal.
 */
#include "oskel/bytes/store/tick/ingest_write_error.h"

namespace oskel::bytes {

ErrorCategory ingest_write_error_category(int code) {
  using K = IngestWriteError::Kind;
  switch (static_cast<K>(code)) {
    case K::ReadRecordPayload:
    case K::Dirsync: return ErrorCategory::kIo;
    case K::WriteOutsideBounds:
    case K::AlreadyComplete: return ErrorCategory::kInvalidInput;
    default: return ErrorCategory::kInternal;
  }
}

}  // namespace oskel::bytes
