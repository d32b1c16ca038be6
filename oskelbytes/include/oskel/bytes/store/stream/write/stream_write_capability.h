#pragma once

// The storage side of the `stream` object's "update" capability: the tick writer enlisted in the
// caller's write transaction at its first write (which takes the store's write lock until the
// transaction ends), each record written through it, its size counted in the feature's tick
// statistics, and its 16-byte full key returned. The metric series runs the same routine with
// its own feature.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/bytes/store/payload/compression_stats.h"
#include "oskel/bytes/store/tick/tick_writer.h"
#include "oskel/runtime/capabilities/write_json_records.h"
#include "oskel/runtime/capabilities/write_transaction.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// What the event stream's writer does not do: remove a record (a `delete` statement does). The
// caller asked for an operation the object does not support.
inline constexpr ErrorDomain kStreamWriteDomain{"stream write", ErrorCategory::kInvalidOperation};

class StreamWriteError : public TableError<StreamWriteError> {
 public:
  enum class Kind : int { Remove, RemoveSeries };
  static constexpr const ErrorDomain& kDomain = kStreamWriteDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"Remove", "use a `delete` statement to remove records from the event stream"},
      {"RemoveSeries", "use a `delete` statement to remove records from the metric series"},
  };
  static StreamWriteError remove() { return StreamWriteError(Kind::Remove); }
  static StreamWriteError remove_series() { return StreamWriteError(Kind::RemoveSeries); }

 private:
  friend TableError;
  using TableError::TableError;
};

// The tick writer as an enlistment of a write transaction.
class StorageEngineWriteTransaction final : public runtime::Enlistment {
 public:
  static constexpr std::string_view kTypeName =
      "oskel::byte_storage::StorageEngineWriteTransaction";
  explicit StorageEngineWriteTransaction(std::unique_ptr<TickWriter> writer)
      : writer_(std::move(writer)) {}
  Result<void> commit() override;
  Result<void> abort() override;
  TickWriter& writer() { return *writer_; }

 private:
  std::unique_ptr<TickWriter> writer_;
};

// The enlisted writer of `transaction`, created (beginning the store write transaction) on first
// use; the kernel's refusal is returned and nothing is enlisted.
Result<TickWriter*> storage_engine_enlistment(
    runtime::WriteTransaction& transaction, const std::shared_ptr<Kernel>& kernel,
    const std::shared_ptr<CompressionStatsRegistry>& stats);

// The shared write routine: enlist, write, count the text in the tick statistics of its tick
// (relative to `reference`, the current time as a record id when the capability was made).
Result<std::array<std::uint8_t, 16>> write_store_record(
    runtime::WriteTransaction& transaction, const std::shared_ptr<Kernel>& kernel,
    const std::shared_ptr<CompressionStatsRegistry>& stats, u128 reference, StoreFeature feature,
    std::string_view text, u128 id, const PreparedText* prepared = nullptr);

class StreamWriteCapability : public runtime::WriteJsonRecordsOperations {
 public:
  // `feature` is the event stream's or the metric series' (the series object's writer).
  StreamWriteCapability(std::shared_ptr<Kernel> kernel,
                        std::shared_ptr<CompressionStatsRegistry> stats, u128 reference,
                        StoreFeature feature = StoreFeature::Stream)
      : kernel_(std::move(kernel)),
        stats_(std::move(stats)),
        reference_(reference),
        feature_(feature) {}

  // Checks the text (an object, no exponential numbers, no internal whitespace) before anything
  // is enlisted, then writes as `write_prevalidated`.
  Result<std::array<std::uint8_t, 16>> write_validating(runtime::WriteTransaction& transaction,
                                                        std::string_view text, u128 id);
  Result<std::array<std::uint8_t, 16>> write_prevalidated(runtime::WriteTransaction& transaction,
                                                          std::string_view text, u128 id);
  // Writes as `write_prevalidated`, with the text's preparation (see `TickWriter::write_record`).
  Result<std::array<std::uint8_t, 16>> write_prepared(runtime::WriteTransaction& transaction,
                                                      std::string_view text, u128 id,
                                                      const PreparedText& prepared);
  // Always "use a `delete` statement to remove records from the event stream" (or "... from the
  // metric series").
  Result<void> remove(runtime::WriteTransaction& transaction, u128 id);
  // The current time as a record id when the capability was made; the same for every record
  // written through this value.
  u128 provided_at() const { return reference_; }

 private:
  std::shared_ptr<Kernel> kernel_;
  std::shared_ptr<CompressionStatsRegistry> stats_;
  u128 reference_;
  StoreFeature feature_;
};

}  // namespace oskel::bytes
