#pragma once

// The record side of a document collection writer. A writer belongs to one write transaction;
// once that transaction is complete (committed or aborted) its completed flag is set and every
// record operation is refused before it does anything, so nothing is ever written into a
// finished transaction.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "oskel/bytes/persistent/compression/jz_trainer.h"
#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/bytes/persistent/storage_errors.h"
#include "oskel/runtime/metrics.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

class DocumentCollectionRecordWriter {
 public:
  // A writer over the collection's meta bytes (which name its compression scheme) and the
  // document feature's trainer, when there is one.
  DocumentCollectionRecordWriter(std::vector<std::uint8_t> collection_meta,
                                 std::shared_ptr<SharedDictionaryTrainer> trainer)
      : meta_(std::move(collection_meta)), trainer_(std::move(trainer)) {}

  // Nothing while the writer accepts records; a new AlreadyComplete error once its transaction
  // is complete. The writer is not changed.
  Result<void, DocumentCollectionWriteError> check_not_complete() const;

  // Encodes the JSON text with the collection's codec and puts it under the id (big-endian) into
  // the transaction's pending writes. A completed writer refuses and drops the record; a bad
  // compression value is ReadMeta, an encoding failure CompressDocumentCollectionPayload and a
  // refused put SetDocumentCollectionRecord, each wrapping the cause.
  Result<void, DocumentCollectionWriteError> set_record(u128 id, std::string_view json);
  // The same into an open key-value transaction instead of the pending writes: how the store's
  // collection writer buffers its puts.
  Result<void, DocumentCollectionWriteError> set_record(KeyValueStoreTransaction& txn, u128 id,
                                                        std::string_view json);
  // Buffers the removal of the id's document in the transaction (RemoveDocumentCollectionRecord
  // around a refusal); counts DOCCOLL_WRITE_RECORD_DELETE.
  Result<void, DocumentCollectionWriteError> delete_record(KeyValueStoreTransaction& txn, u128 id);

  // Marks the writer's transaction complete.
  void set_complete() { completed_ = 1; }
  bool complete() const { return completed_ == 1; }

  // The writes pending in the transaction.
  const KeyValueTransactionBuffer& pending() const { return pending_; }
  KeyValueTransactionBuffer take_pending() { return std::move(pending_); }

 private:
  // Encodes the text into `scratch_` with the collection's codec.
  Result<void, DocumentCollectionWriteError> encode(std::string_view json);

  std::vector<std::uint8_t> meta_;
  std::shared_ptr<SharedDictionaryTrainer> trainer_;
  KeyValueTransactionBuffer pending_;
  std::vector<std::uint8_t> scratch_;
  std::uint8_t completed_ = 0;
};

// The count of document collection set operations (process-wide).
runtime::MetricCell& doccoll_write_record_set_metric() noexcept;
// The count of document collection delete operations (process-wide).
runtime::MetricCell& doccoll_write_record_delete_metric() noexcept;

}  // namespace oskel::bytes
