#pragma once

// What a writer hands its write transaction's commit: the buffers it created (each still held by
// its guard), the existing buffers it appended to, and, for a multi-buffer commit, the buffers it
// updates with their tracked lengths. The commit turns them into kernel operations and has the
// kernel apply them (KernelWriteTransaction::commit_ingest_bufs and its companions, kernel.h).

#include <optional>
#include <utility>

#include "oskel/bytes/persistent/ingest_buf/ingest_buf_writer.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buffer.h"
#include "oskel/bytes/store/kernel/model/records.h"
#include "oskel/bytes/store/kernel/operations/operations.h"
#include "oskel/bytes/store/kernel/tracked.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

// Holds a newly created buffer until a commit takes it. Dropped while it still holds the buffer,
// it makes the buffer read-only and deletes its file, so a buffer whose commit never happens does
// not stay behind. An empty guard does nothing.
class NewIngestBufGuard {
 public:
  NewIngestBufGuard() = default;
  explicit NewIngestBufGuard(IngestBuf buf) : buf_(std::move(buf)) {}
  NewIngestBufGuard(NewIngestBufGuard&& other) noexcept : buf_(other.take()) {}
  NewIngestBufGuard& operator=(NewIngestBufGuard&&) = delete;
  ~NewIngestBufGuard();

  // Takes the buffer out, disarming the guard; none when already empty.
  std::optional<IngestBuf> take() { return std::exchange(buf_, std::nullopt); }
  bool holds() const { return buf_.has_value(); }

 private:
  std::optional<IngestBuf> buf_;
};

struct NewIngestBufEntry {
  IngestBufModel entry;  // its schema is the buffer's
  IngestBlock block;     // made durable by the writer, published by the commit
  NewIngestBufGuard guard;
};

// The new buffer of a document collection's write, held directly.
struct CollectionNewIngestBuf {
  IngestBufModel entry;
  IngestBlock block;
  IngestBuf buf;
};

struct ExistingIngestBufEntry {
  IngestBufModel entry;
  IngestBlock block;
};

// A document collection's move to a new file, as its writer's commit carries it.
using CollectionUpdate = UpdateDocumentCollectionOp;

struct IngestBufUpdateEntry {
  IngestBufModel entry;
  // Its value is a TrackedIngestBufLength.
  Tracked counter;
};

// The next record number of the last buffer of a tick (its first number plus its length) does
// not fit 64 bits: the stored model or the file is damaged, an I/O error.
inline constexpr ErrorDomain kIngestBufNumberDomain{"ingest buffer number", ErrorCategory::kIo};

class IngestBufNumberError : public TableError<IngestBufNumberError> {
 public:
  enum class Kind : int { Overflow };
  static constexpr const ErrorDomain& kDomain = kIngestBufNumberDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"Overflow", "the next number of an ingest buffer overflows 64 bits"},
  };
  static IngestBufNumberError overflow() { return IngestBufNumberError(Kind::Overflow); }

 private:
  friend TableError;
  using TableError::TableError;
};

}  // namespace oskel::bytes
