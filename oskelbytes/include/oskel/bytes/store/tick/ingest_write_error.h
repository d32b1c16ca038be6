#pragma once

// Writing records into ingest buffers within a write transaction. Declared from its table (see
// oskel/std/error_table.h); every variant but the last two wraps the lower error that failed (the
// ingest buffer's, its writer's, the metadata encoding's, an I/O error naming its path, or a
// kernel error) and shows only its own sentence.

#include <utility>

#include "oskel/bytes/store/kernel/transactions/kernel_error.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

ErrorCategory ingest_write_error_category(int code);
inline constexpr ErrorDomain kIngestWriteDomain{"ingest write", &ingest_write_error_category};

class IngestWriteError : public TableError<IngestWriteError> {
 public:
  enum class Kind : int {
    BeginReadIngestBuf,
    BeginWriteIngestBuf,
    BeginIngestBuf,
    AddToIngestBuf,
    CommitIngestBuf,
    AbortIngestBuf,
    ReadIngestBufMeta,
    ReadRecordPayload,
    CreateIngestBuf,
    SetMeta,
    CommitWrite,
    CreateSequenceAllocator,
    Dirsync,
    WriteOutsideBounds,
    AlreadyComplete,
  };
  static constexpr const ErrorDomain& kDomain = kIngestWriteDomain;
  static constexpr auto kCause = ErrorDebugForm::kCause;
  static constexpr ErrorVariant kVariants[] = {
      {"BeginReadIngestBuf", "error beginning an ingest buffer reader", {}, kCause},
      {"BeginWriteIngestBuf", "error beginning an ingest buffer writer", {}, kCause},
      // The writer's own begin reads the same as the buffer's.
      {"BeginIngestBuf", "error beginning an ingest buffer writer", {}, kCause},
      {"AddToIngestBuf", "error adding an event to an ingest buffer", {}, kCause},
      {"CommitIngestBuf", "error committing events in an ingest buffer", {}, kCause},
      {"AbortIngestBuf", "error aborting events in an ingest buffer", {}, kCause},
      {"ReadIngestBufMeta", "error reading ingest buffer metadata", {}, kCause},
      {"ReadRecordPayload", "error attempting to read an event payload", {}, kCause},
      {"CreateIngestBuf", "error creating a writable ingest buffer", {}, kCause},
      {"SetMeta", "error creating a writable ingest buffer metadata", {}, kCause},
      {"CommitWrite", "error committing ingest buffer write metadata", {}, kCause},
      {"CreateSequenceAllocator",
       "error creating a sequence allocator for an ingest buffer",
       {},
       kCause},
      {"Dirsync", "error attempting synchronize directory metadata", {}, kCause},
      {"WriteOutsideBounds", "attempted to ingest an event outside the writable range"},
      {"AlreadyComplete", "the write transaction is already complete"},
  };

  // A variant without fields.
  explicit IngestWriteError(Kind k) : TableError(k) {}
  // A variant that wraps a lower error.
  IngestWriteError(Kind k, Error cause) : TableError(k, {}, std::move(cause)) {}
  // A variant that wraps a kernel error (CommitWrite, CreateSequenceAllocator).
  IngestWriteError(Kind k, const KernelError& cause) : IngestWriteError(k, cause.to_error()) {}

 private:
  friend TableError;
};

}  // namespace oskel::bytes
