#pragma once

// A reader over the documents of one collection whose ids lie in a range, handed out in ascending
// or descending id order. It reads one snapshot of the collection, taken when it begins, inside
// one store read transaction: a writer committing meanwhile changes nothing it sees.
//
// Keys are the ids' 16 big-endian bytes, so key order is id order. A key of another length does
// not come from a collection writer; it is read as a damaged file (an error value), never a stop.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/key_value_store/reader.h"
#include "oskel/bytes/store/completion_flag.h"
#include "oskel/bytes/store/payload/payload_decode.h"
#include "oskel/bytes/persistent/storage_errors.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/bytes/store/kernel/tracked.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/range.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// A range of document ids: each end Included, Excluded or Unbounded.
using DocumentIdRange = NumericRange;

// A stored key that is not a document id: the collection's file is damaged.
inline constexpr ErrorDomain kDocumentKeyDomain{"document key", ErrorCategory::kCorruption};

class DocumentKeyError : public TableError<DocumentKeyError> {
 public:
  enum class Kind : int { InvalidEncoding };
  static constexpr const ErrorDomain& kDomain = kDocumentKeyDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"InvalidEncoding", "invalid key encoding"},
  };
  static DocumentKeyError invalid_encoding() { return DocumentKeyError(Kind::InvalidEncoding); }

 private:
  friend TableError;
  using TableError::TableError;
};

// One stored entry of a step: the document's id and its stored (still encoded) value, which lies
// in the reader's mapped file or snapshot buffers and stays valid while the reader lives.
struct StoredDocument {
  u128 id = 0;
  std::span<const std::uint8_t> value;
};

// One decoded document: the id and the JSON text, valid until the reader's next call.
struct CollectionDocument {
  u128 id = 0;
  std::string_view document;
};

class DocumentCollectionReader {
 public:
  static constexpr std::string_view kLabel = "DocumentCollectionReader";

  // Opens the reader on `read`: MissingDocumentCollection (the read transaction completed first)
  // when the collection is not in the transaction's model, OpenDocumentCollection when its file
  // cannot be opened, ReadDocumentCollection when no snapshot can be taken or a key is not an id.
  // With `tracked` holding a pinned state for the collection's file, that state is read.
  static Result<DocumentCollectionReader, DocumentCollectionReadError> open(
      KernelReadTransaction read, std::string_view name, const DocumentIdRange& range, bool reverse,
      const TrackedSet* tracked = nullptr);
  // The same over every id.
  static Result<DocumentCollectionReader, DocumentCollectionReadError> open_full_scan(
      KernelReadTransaction read, std::string_view name, bool reverse,
      const TrackedSet* tracked = nullptr);

  DocumentCollectionReader(DocumentCollectionReader&&) noexcept = default;
  DocumentCollectionReader& operator=(DocumentCollectionReader&&) = delete;
  DocumentCollectionReader(const DocumentCollectionReader&) = delete;
  DocumentCollectionReader& operator=(const DocumentCollectionReader&) = delete;
  // Completes the reader unless it was completed explicitly (the outcome is discarded).
  ~DocumentCollectionReader();

  // The next stored entry in the reader's order, or none once the range is exhausted (and on
  // every call after). The shared step of every document consumer.
  Result<std::optional<StoredDocument>, DocumentCollectionReadError> step();

  // The next document decoded with the file's codec: ReadMeta when the file's compression value
  // cannot be read, ReadPayload when the value does not decode. The decoding buffers are reused
  // from call to call.
  Result<std::optional<CollectionDocument>, DocumentCollectionReadError> next_document();

  // Completes the read transaction once and counts DOCCOLL_READ_COMPLETE; AlreadyComplete after.
  Result<void, DocumentCollectionReadError> complete();

  // The document read step's view of the reader: `step()` under the cursor's name, and the meta
  // bytes of the file read, from which the step builds its codec.
  Result<std::optional<StoredDocument>, DocumentCollectionReadError> advance() { return step(); }
  std::span<const std::uint8_t> file_meta() const { return snapshot_->meta_bytes(); }

  // The codec of the collection's file (read from its meta values once, on first use).
  Result<const Compression*, DocumentCollectionReadError> compression();
  // The scratch buffers that decoding reuses (for the per-consumer read steps).
  PayloadDecodeScratch& scratch() { return scratch_; }

  bool reverse() const { return reverse_; }
  bool completed() const { return static_cast<bool>(completed_); }
  bool exhausted() const { return reverse_ ? position_ >= backwards_.size() : next_ == end_; }
  const KeyValueReader& snapshot() const { return *snapshot_; }
  const KernelReadTransaction& transaction() const { return read_; }
  std::string_view label() const { return kLabel; }

 private:
  using Map = KeyValueSnapshot::Map;
  using Iterator = Map::const_iterator;

  DocumentCollectionReader(KernelReadTransaction read, KeyValueReader snapshot, bool reverse)
      : read_(std::move(read)), snapshot_(std::move(snapshot)), reverse_(reverse) {}
  // Completes the read transaction of a reader that is not handed out, and returns `error`.
  std::unexpected<DocumentCollectionReadError> refuse(DocumentCollectionReadError error);

  KernelReadTransaction read_;
  std::optional<KeyValueReader> snapshot_;
  // Forward: the entries [next_, end_) remain. Reverse: the range's entries in ascending order,
  // handed out from the back (the snapshot's map walks forwards only), `position_` of them so
  // far. The snapshot never changes while it is shared, so both stay valid.
  Iterator next_;
  Iterator end_;
  std::vector<const Map::value_type*> backwards_;
  std::size_t position_ = 0;
  // Decoding.
  std::optional<Compression> compression_;
  PayloadDecodeScratch scratch_;
  CompletionFlag completed_;
  bool reverse_ = false;
};

// Completes the reader's read transaction once (the query engine's end of a collection read).
Result<void, DocumentCollectionReadError> mark_reader_finished(DocumentCollectionReader& reader);

}  // namespace oskel::bytes
