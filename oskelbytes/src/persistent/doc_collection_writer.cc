/*
 * Stores records in a collection that is still being written. Each one is encoded with the
 * compression named by the file's metadata into a reused scratch buffer and then put into the
 * pending set under a key derived from its id.
 */
#include "oskel/bytes/persistent/doc_collection_writer.h"

#include <mutex>

#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/store/store_metrics.h"

namespace oskel::bytes {

using WK = DocumentCollectionWriteError::Kind;

// Only the value 1 counts as complete; any other state still accepts records.
Result<void, DocumentCollectionWriteError> DocumentCollectionWriter::check_not_complete() const {
  if (completed_ != 1) return {};
  return fail(DocumentCollectionWriteError(WK::AlreadyComplete));
}

Result<void, DocumentCollectionWriteError> DocumentCollectionWriter::set_record(
    u128 id, std::string_view json) {
  OSKEL_TRY(check_not_complete());
  auto compression = Compression::from_file_meta(meta_);
  if (!compression)
    return fail(DocumentCollectionWriteError(WK::ReadMeta, compression.error().to_error()));

  const std::span<const std::uint8_t> text(reinterpret_cast<const std::uint8_t*>(json.data()),
                                           json.size());
  scratch_.clear();
  Result<std::size_t> encoded;
  if (trainer_) {
    // The encoder works on the shared trainer here, so the lock spans the whole call. It does not
    // protect scratch_, which belongs to the writer, so calls on one writer must not overlap.
    std::lock_guard lock(trainer_->mutex);
    encoded = encode_record_payload(*compression, text, scratch_, &trainer_->trainer);
  } else {
    encoded = encode_record_payload(*compression, text, scratch_);
  }
  if (!encoded)
    return fail(
        DocumentCollectionWriteError(WK::CompressDocumentCollectionPayload, encoded.error()));

  const StoreKey key = store_key_from_id(id);
  if (auto put = pending_.put(key.as_bytes(), scratch_); !put)
    return fail(DocumentCollectionWriteError(WK::SetDocumentCollectionRecord, put.error()));
  // Reached only after the put has succeeded, so failed records are not counted.
  doccoll_write_record_set_metric().increment();
  return {};
}

// The storage catalogue's cell.
runtime::MetricCell& doccoll_write_record_set_metric() noexcept {
  return StoreMetrics::get().doccoll_write_record_set;
}

}  // namespace oskel::bytes
