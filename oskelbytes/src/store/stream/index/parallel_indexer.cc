/*
 * Splits a record range into partitions and merges their separately built index sets into one
 * builder. Ranges are handed out in order, each is merged once under its number, and commit gives
 * the builder up when the whole range has been handed out and merged. Partition results arrive as
 * rows, which are decoded and checked before they reach the merge.
 */
#include "oskel/bytes/store/stream/index/parallel_indexer.h"

#include <algorithm>
#include <limits>

#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/base64.h"
#include "oskel/value/value/decimal.h"

namespace oskel::bytes {

StoreParallelIndexer::StoreParallelIndexer(IndexSetBuilder builder, u128 range_start,
                                           u128 range_end, std::uint64_t partition_count)
    : builder_(std::move(builder)), range_end_(range_end), position_(range_start) {
  const u128 span = range_end > range_start ? range_end - range_start : 0;
  // Rounds down, but to no less than 1, so that each partition moves forward. A range of 0 to 10
  // in 3 partitions has width 3 and gives 0..3, 3..6, 6..9 and a last 9..10, one more than the
  // count asked for.
  width_ = std::max<u128>(1, span / std::max<std::uint64_t>(1, partition_count));
}

std::optional<PartitionRange> StoreParallelIndexer::create_partition() {
  if (position_ >= range_end_) return std::nullopt;
  // Compares the distance left rather than position_ + width_, which could overflow near the top
  // of the 128-bit range.
  const u128 end = range_end_ - position_ > width_ ? position_ + width_ : range_end_;
  PartitionRange created{merged_.size(), position_, end};
  // The slot's place is the partition's number; 0 means handed out and 1 means merged.
  merged_.push_back(0);
  position_ = end;
  return created;
}

Result<void, IndexStreamError> StoreParallelIndexer::merge_partition(std::uint64_t partition_index,
                                                                     IndexSetBuilder received) {
  if (partition_index >= merged_.size()) return fail(IndexStreamError::partition_out_of_range());
  if (merged_[partition_index] == 1) return fail(IndexStreamError::partition_already_complete());
  if (auto r = builder_.merge(std::move(received)); !r)
    return fail(IndexStreamError::merge_index(r.error().to_error()));
  // Set only after the merge succeeded, so a partition whose merge failed still holds back the
  // commit.
  merged_[partition_index] = 1;
  StoreMetrics::get().stream_indexer_partition_merge.add();
  return {};
}

Result<IndexSetBuilder, IndexStreamError> StoreParallelIndexer::commit() {
  const bool all_merged =
      std::all_of(merged_.begin(), merged_.end(), [](std::uint8_t f) { return f == 1; });
  // An empty range has no partitions and passes both tests, so its builder is returned as it was
  // given.
  if (position_ < range_end_ || !all_merged) return fail(IndexStreamError::partial_commit());
  return std::move(builder_);
}

namespace {

// The partition index a row's first value names: a number with no fractional part in u64.
std::optional<std::uint64_t> partition_index_of(const value::Value& v) {
  if (v.is_uint128()) {
    const u128 n = v.as_uint128();
    if (n > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return static_cast<std::uint64_t>(n);
  }
  if (!v.is_decimal()) return std::nullopt;
  const value::Decimal d = v.as_decimal();
  if (d.is_zero()) return 0;
  // Only whole numbers name a partition: 3.0 is taken as 3, while 3.5 gives none.
  if (d.trunc().compare(d) != 0) return std::nullopt;
  auto n = d.trunc().to_u128();
  if (!n || *n > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(*n);
}

}  // namespace

// Expects the row a partition pushes: its number, then the base64 text of its serialized builder.
// A wrong shape is refused before the payload is decoded.
Result<std::pair<std::uint64_t, IndexSetBuilder>> decode_partition_row(
    std::span<const value::Value> row) {
  if (row.size() != 2) return fail(PartitionRowError::column_count().to_error());
  const auto index = partition_index_of(row[0]);
  if (!index) return fail(PartitionRowError::missing_index().to_error());
  if (!row[1].is_string()) return fail(PartitionRowError::missing_payload().to_error());
  auto bytes = base64_decode(row[1].as_str());
  if (!bytes) return fail(bytes.error().to_error());
  auto received = OSKEL_TRY(IndexSetBuilder::restore(*bytes));
  return std::pair<std::uint64_t, IndexSetBuilder>(*index, std::move(received));
}

Result<void> receive_partition_row(StoreParallelIndexer& indexer,
                                   std::span<const value::Value> row) {
  auto decoded = OSKEL_TRY(decode_partition_row(row));
  if (auto r = indexer.merge_partition(decoded.first, std::move(decoded.second)); !r)
    return fail(r.error().to_error());
  return {};
}

}  // namespace oskel::bytes
