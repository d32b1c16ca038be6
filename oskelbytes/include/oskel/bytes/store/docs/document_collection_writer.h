#pragma once

// A writer of one document collection: one write transaction of the store (its write lock held
// for the writer's whole life) around one key-value transaction of the collection's file. Sets
// and deletes are buffered; the commit appends them to the file in one step.
//
// Before it begins, a writer rewrites the collection into a fresh file (a checkpoint) when the
// file's log has grown past the store's checkpoint frequency, or when an earlier commit failed
// part way (the handle is poisoned): the new file holds exactly the last committed snapshot.
// The collection's shared handle moves to the new file only once the store's metadata lists it:
// should recording the move fail, the handle goes back to the listed file, so that no later
// commit ever lands in a file that the next open would treat as stray. The old file is retired
// by the committed move alone.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "oskel/bytes/store/docs/doc_collection_writer.h"
#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/bytes/persistent/storage_errors.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

class DocumentCollectionWriter {
 public:
  static constexpr std::string_view kLabel = "DocumentCollectionWriter";

  // Begins writing the collection inside `write`: MissingDocumentCollection, OpenDocumentCollection
  // (the file cannot be opened), the checkpoint's errors (BeginCheckpoint, WriteCheckpoint,
  // CompleteCheckpoint, CommitCheckpoint) and BeginDocumentCollection (no snapshot, or a
  // transaction already open on the file). A failure releases the write lock with `write`.
  static Result<DocumentCollectionWriter, DocumentCollectionWriteError> open(
      KernelWriteTransaction write, std::string_view name);

  DocumentCollectionWriter(DocumentCollectionWriter&&) noexcept = default;
  DocumentCollectionWriter& operator=(DocumentCollectionWriter&&) = delete;
  DocumentCollectionWriter(const DocumentCollectionWriter&) = delete;
  DocumentCollectionWriter& operator=(const DocumentCollectionWriter&) = delete;
  // A writer dropped before its commit or abort aborts.
  ~DocumentCollectionWriter();

  // Buffers the document under its id, encoded with the file's codec (ReadMeta,
  // CompressDocumentCollectionPayload, SetDocumentCollectionRecord); AlreadyComplete after the
  // commit or abort.
  Result<void, DocumentCollectionWriteError> set(u128 id, std::string_view document);
  // Buffers the removal of the id's document; AlreadyComplete after the commit or abort.
  Result<void, DocumentCollectionWriteError> remove(u128 id);

  // Once: appends the buffered changes to the file (CommitDocumentCollection; the handle stays
  // poisoned then), records the write in the store (CommitWrite) and releases the write lock,
  // which a failure releases at once as well. AlreadyComplete after the commit or abort.
  Result<void, DocumentCollectionWriteError> commit();
  // Discards the buffered changes and releases the write lock; does nothing the second time.
  void abort();

  bool completed() const { return records_.complete(); }
  std::string_view label() const { return kLabel; }
  const std::shared_ptr<CollectionState>& handle() const { return handle_; }

 private:
  DocumentCollectionWriter(KeyValueStoreTransaction txn, DocumentCollectionRecordWriter records,
                           KernelWriteTransaction write, std::shared_ptr<CollectionState> handle)
      : txn_(std::move(txn)),
        records_(std::move(records)),
        write_(std::move(write)),
        handle_(std::move(handle)) {}
  // The steps of `open`; on success `write` has moved into the writer.
  static Result<DocumentCollectionWriter, DocumentCollectionWriteError> begin(
      KernelWriteTransaction& write, std::string_view name);
  // Ends the key-value transaction under the handle's lock (an uncommitted one aborts).
  void end_transaction();
  // Releases the store's write lock.
  void release_write();

  std::optional<KeyValueStoreTransaction> txn_;
  DocumentCollectionRecordWriter records_;
  std::optional<KernelWriteTransaction> write_;
  std::shared_ptr<CollectionState> handle_;
};

}  // namespace oskel::bytes
