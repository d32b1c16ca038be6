/*
 * Writes records into the storage engine as part of a wider runtime transaction. Each write gets
 * its `TickWriter` through an enlistment on that transaction, and the enlistment's `commit` and
 * `abort` pass the outcome on to the writer. The `StreamWriteCapability` methods differ in the
 * checks and prepared data they bring, and the writing ones end in `write_store_record`.
 */
#include "oskel/bytes/store/stream/write/stream_write_capability.h"

#include "oskel/json/validate.h"

namespace oskel::bytes {

Result<void> StorageEngineWriteTransaction::commit() {
  if (auto r = writer_->commit(); !r) return fail(r.error().to_error());
  return {};
}

Result<void> StorageEngineWriteTransaction::abort() {
  if (auto r = writer_->abort(); !r) return fail(r.error().to_error());
  return {};
}

// The returned pointer refers to the writer held by the enlistment. The caller does not own it and
// must not keep it beyond the transaction.
Result<TickWriter*> storage_engine_enlistment(
    runtime::WriteTransaction& transaction, const std::shared_ptr<Kernel>& kernel,
    const std::shared_ptr<CompressionStatsRegistry>& stats) {
  auto enlisted = transaction.enlistment<StorageEngineWriteTransaction>(
      [&]() -> Result<std::unique_ptr<StorageEngineWriteTransaction>> {
        // A writer that cannot be created makes the factory fail, and that error comes back to the
        // caller in place of a writer.
        auto w = TickWriter::create(kernel, stats);
        if (!w) return fail(w.error().to_error());
        return std::make_unique<StorageEngineWriteTransaction>(std::move(*w));
      });
  if (!enlisted) return fail(std::move(enlisted).error());
  return &(*enlisted)->writer();
}

Result<std::array<std::uint8_t, 16>> write_store_record(
    runtime::WriteTransaction& transaction, const std::shared_ptr<Kernel>& kernel,
    const std::shared_ptr<CompressionStatsRegistry>& stats, u128 reference, StoreFeature feature,
    std::string_view text, u128 id, const PreparedText* prepared) {
  auto writer = storage_engine_enlistment(transaction, kernel, stats);
  if (!writer) return fail(std::move(writer).error());
  TickWriter& w = **writer;
  auto key = w.write_record(
      feature, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, id, prepared);
  if (!key) return fail(key.error().to_error());
  const TickInterval interval = w.tick_interval();
  // Statistics are recorded after the write has succeeded, so a failed record adds nothing to the
  // window, and a feature without a window is skipped. The size is that of the text as passed in,
  // filed under the start of the tick that holds `id`.
  if (const auto& window = w.compression_stats(feature).window) {
    window->record(reference, interval, w.tick_start(id), text.size());
  }
  return full_key_bytes(*key);
}

Result<std::array<std::uint8_t, 16>> StreamWriteCapability::write_validating(
    runtime::WriteTransaction& transaction, std::string_view text, u128 id) {
  // Validation runs before the transaction is touched, so rejected text neither enlists a writer
  // nor writes a record.
  OSKEL_TRY(json::validate_ingested_json_object(text));
  return write_prevalidated(transaction, text, id);
}

// Does not check the text; the caller must already have validated it as an ingested JSON object.
// The same holds for `write_prepared`, which also passes on data prepared from an earlier step.
Result<std::array<std::uint8_t, 16>> StreamWriteCapability::write_prevalidated(
    runtime::WriteTransaction& transaction, std::string_view text, u128 id) {
  return write_store_record(transaction, kernel_, stats_, reference_, feature_, text, id);
}

Result<std::array<std::uint8_t, 16>> StreamWriteCapability::write_prepared(
    runtime::WriteTransaction& transaction, std::string_view text, u128 id,
    const PreparedText& prepared) {
  return write_store_record(transaction, kernel_, stats_, reference_, feature_, text, id,
                            &prepared);
}

// Records cannot be removed one by one through this capability: the call fails whatever the id,
// without using the transaction, and the feature decides which error is given.
Result<void> StreamWriteCapability::remove(runtime::WriteTransaction&, u128) {
  return fail((feature_ == StoreFeature::Series ? StreamWriteError::remove_series()
                                                : StreamWriteError::remove())
                  .to_error());
}

}  // namespace oskel::bytes
