/*
 * Compresses JSON documents and stores or deletes them under a key derived from their id. Each
 * mutation first checks that the writer is not complete; a write then encodes into the member
 * scratch buffer and hands it to either the pending set or the caller's transaction. Success
 * counters move only after that call has succeeded.
 */
#include "oskel/bytes/store/docs/doc_collection_writer.h"

#include <mutex>

#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/store/store_metrics.h"

namespace oskel::bytes {

using WK = DocumentCollectionWriteError::Kind;

Result<void, DocumentCollectionWriteError> DocumentCollectionRecordWriter::check_not_complete()
    const {
  // Only the value 1 counts as complete; any other value lets the operation go on.
  if (completed_ != 1) return {};
  return fail(DocumentCollectionWriteError(WK::AlreadyComplete));
}

Result<void, DocumentCollectionWriteError> DocumentCollectionRecordWriter::encode(
    std::string_view json) {
  // Derived from the metadata on every call, so unusable metadata surfaces as ReadMeta before the
  // scratch buffer is touched.
  auto compression = Compression::from_file_meta(meta_);
  if (!compression)
    return fail(DocumentCollectionWriteError(WK::ReadMeta, compression.error().to_error()));

  const std::span<const std::uint8_t> text(reinterpret_cast<const std::uint8_t*>(json.data()),
                                           json.size());
  // The buffer is reused between records, so the previous payload has to go before this one is
  // encoded.
  scratch_.clear();
  Result<std::size_t> encoded;
  if (trainer_) {
    // Held for the whole encode because the trainer itself is passed into the call; the mutex sits
    // beside it so that its users can share one lock.
    std::lock_guard lock(trainer_->mutex);
    encoded = encode_record_payload(*compression, text, scratch_, &trainer_->trainer);
  } else {
    encoded = encode_record_payload(*compression, text, scratch_);
  }
  if (!encoded)
    return fail(
        DocumentCollectionWriteError(WK::CompressDocumentCollectionPayload, encoded.error()));
  return {};
}

Result<void, DocumentCollectionWriteError> DocumentCollectionRecordWriter::set_record(
    u128 id, std::string_view json) {
  OSKEL_TRY(check_not_complete());
  OSKEL_TRY(encode(json));
  const StoreKey key = store_key_from_id(id);
  if (auto put = pending_.put(key.as_bytes(), scratch_); !put)
    return fail(DocumentCollectionWriteError(WK::SetDocumentCollectionRecord, put.error()));
  doccoll_write_record_set_metric().increment();
  return {};
}

// Puts into the caller's transaction and leaves pending_ untouched; nothing is committed here.
Result<void, DocumentCollectionWriteError> DocumentCollectionRecordWriter::set_record(
    KeyValueStoreTransaction& txn, u128 id, std::string_view json) {
  OSKEL_TRY(check_not_complete());
  OSKEL_TRY(encode(json));
  const StoreKey key = store_key_from_id(id);
  if (auto put = txn.put(key.as_bytes(), scratch_); !put)
    return fail(DocumentCollectionWriteError(WK::SetDocumentCollectionRecord, put.error()));
  doccoll_write_record_set_metric().increment();
  return {};
}

Result<void, DocumentCollectionWriteError> DocumentCollectionRecordWriter::delete_record(
    KeyValueStoreTransaction& txn, u128 id) {
  OSKEL_TRY(check_not_complete());
  const StoreKey key = store_key_from_id(id);
  if (auto removed = txn.delete_key(key.as_bytes()); !removed)
    return fail(DocumentCollectionWriteError(WK::RemoveDocumentCollectionRecord, removed.error()));
  doccoll_write_record_delete_metric().increment();
  return {};
}

// The storage catalogue's cells.
runtime::MetricCell& doccoll_write_record_set_metric() noexcept {
  return StoreMetrics::get().doccoll_write_record_set;
}

runtime::MetricCell& doccoll_write_record_delete_metric() noexcept {
  return StoreMetrics::get().doccoll_write_record_delete;
}

}  // namespace oskel::bytes
