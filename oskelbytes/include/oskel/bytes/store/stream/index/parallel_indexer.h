#pragma once

// The parallel indexer's side of index partitions: it cuts a span's timestamp range into
// partitions, and folds each partition's received builder into its own, at most once per
// partition. Its commit needs every partition created and merged.
//
// A partition's row arrives from another task or node; `receive_partition_row` checks it
// ("expected an index with 2 columns", "the received index partition doesn't contain an index",
// "the received index partition doesn't contain a payload"), decodes the Base64 text, restores
// the builder and merges it. Every field of the row is outside input: a bad row is an error.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "oskel/bytes/persistent/index_set/index_set_builder.h"
#include "oskel/bytes/store/stream/index/index_stream_error.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/u128.h"
#include "oskel/value/value/value.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kPartitionRowDomain{"index partition row", ErrorCategory::kInternal};

// Why a received partition row was refused before its payload was decoded.
class PartitionRowError : public TableError<PartitionRowError> {
 public:
  enum class Kind : int { ColumnCount, MissingIndex, MissingPayload };
  static constexpr const ErrorDomain& kDomain = kPartitionRowDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"ColumnCount", "expected an index with 2 columns"},
      {"MissingIndex", "the received index partition doesn't contain an index"},
      {"MissingPayload", "the received index partition doesn't contain a payload"},
  };
  static PartitionRowError column_count() { return PartitionRowError(Kind::ColumnCount); }
  static PartitionRowError missing_index() { return PartitionRowError(Kind::MissingIndex); }
  static PartitionRowError missing_payload() { return PartitionRowError(Kind::MissingPayload); }

 private:
  friend TableError;
  using TableError::TableError;
};

// One created partition: its index and its range [start, end).
struct PartitionRange {
  std::uint64_t index = 0;
  u128 start = 0;
  u128 end = 0;
  friend bool operator==(const PartitionRange&, const PartitionRange&) = default;
};

class StoreParallelIndexer {
 public:
  // Partitions of width (end - start) / max(1, count), at least 1, over [start, end).
  StoreParallelIndexer(IndexSetBuilder builder, u128 range_start, u128 range_end,
                       std::uint64_t partition_count);

  // The next partition, [position, min(position + width, end)), with a new merged flag 0; none
  // once the position has reached the range's end.
  std::optional<PartitionRange> create_partition();

  // Folds a received builder into this indexer's: an index not below the number of partitions
  // created fails PartitionOutOfRange, one already merged PartitionAlreadyComplete (both leave
  // builder and flags untouched); a refused merge is MergeIndex and leaves the flag at 0.
  // Counts STREAM_INDEXER_PARTITION_MERGE.
  Result<void, IndexStreamError> merge_partition(std::uint64_t partition_index,
                                                 IndexSetBuilder received);

  // The merged builder, once every partition has been created and merged; PartialCommit
  // otherwise (the indexer is left as it was).
  Result<IndexSetBuilder, IndexStreamError> commit();

  const IndexSetBuilder& builder() const { return builder_; }
  std::span<const std::uint8_t> merged_flags() const { return merged_; }

 private:
  IndexSetBuilder builder_;
  std::vector<std::uint8_t> merged_;
  u128 range_end_ = 0;
  u128 position_ = 0;
  u128 width_ = 1;
};

// The checks and decoding of one partition row (as `receive_partition_row` below, without the
// merge): the partition number and the restored builder.
Result<std::pair<std::uint64_t, IndexSetBuilder>> decode_partition_row(
    std::span<const value::Value> row);

// The receiving side of one partition row: exactly 2 values, the first a number without a
// fractional part that fits a u64, the second text; decodes the text from unpadded Base64,
// restores the builder and merges it as that partition. Errors: PartitionRowError, the Base64
// or restore error, or the merge's IndexStreamError.
Result<void> receive_partition_row(StoreParallelIndexer& indexer,
                                   std::span<const value::Value> row);

}  // namespace oskel::bytes
