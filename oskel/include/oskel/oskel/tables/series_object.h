#pragma once

// `series`: the namespace object through which queries and writers reach the store's metric
// series. It stores nothing of its own: a write goes through the store's tick writer with the
// series feature, a select opens a series reader over a new read transaction and links its
// partitions into one row stream, and "close" closes the store.
//
// It answers, in this order: "id range optimized", "partition optimized", "optimized for raw
// JSON", "update", "select", "partition records" and "close".
//
// A select's partitions are linked before a row flows: a tick of ingest buffers is read record
// by record through the record pipeline; a column span is handed to the column store, which
// projects the selected rows itself. When the front block of the vertex is a reducer whose
// reductions each take one argument and are count, sum, min, max, first or last, it runs inside
// every partition and a combining reducer over the partial rows takes its place (a count combines
// as a sum, the others as themselves); a grouping of such a reducer is pushed the same way, and
// the combining grouping groups the partial rows by their key columns. Over a column span the
// column store computes the aggregation on the columns themselves (a first or last of a
// backwards read excepted, which reduces the span's projected rows).

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/bytes/store/store.h"
#include "oskel/oskel/tables/series_reader.h"
#include "oskel/oskel/tables/stream_object_snapshot.h"
#include "oskel/queries/exec/partition_select.h"
#include "oskel/queries/exec/select_request.h"
#include "oskel/queries/plan/plan_block.h"
#include "oskel/runtime/namespace/object.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/value/json/row_stream.h"

namespace oskel::tables {

inline constexpr ErrorDomain kSeriesObjectDomain{"series object", ErrorCategory::kInvalidInput};

class SeriesObjectError : public TableError<SeriesObjectError> {
 public:
  enum class Kind : int { NoSeriesSource, ByteRangeStart, NoIntersection };
  static constexpr const ErrorDomain& kDomain = kSeriesObjectDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"NoSeriesSource", "the snapshot doesn't include a source for the metric series"},
      {"ByteRangeStart",
       "byte ranges starting at positions other than zero are not currently supported"},
      {"NoIntersection",
       "the partition range ({partition}) doesn't intersect the query ({query})",
       {"partition", "query"}},
  };
  static SeriesObjectError no_series_source() { return SeriesObjectError(Kind::NoSeriesSource); }
  static SeriesObjectError byte_range_start() { return SeriesObjectError(Kind::ByteRangeStart); }
  static SeriesObjectError no_intersection(std::string partition, std::string query) {
    return {Kind::NoIntersection, {ErrorText{std::move(partition)}, ErrorText{std::move(query)}}};
  }

 private:
  friend TableError;
  using TableError::TableError;
};

// The series reader of a whole-store read: a new read transaction of `store` (BeginTransaction
// when none can begin) planned over the bounds (ReadSeries around the planning error).
Result<std::unique_ptr<SeriesRead>> open_series_reader(const bytes::Store& store,
                                                       const SeriesIdBounds& bounds,
                                                       bytes::ReadDirection direction);

// The reductions that combine the partial rows of `pushed`, reduction i over col(offset + i):
// count as sum, first, sum, min, max and last as themselves.
std::vector<queries::Reduction> reaggregation_reductions(
    const std::vector<queries::Reduction>& pushed, std::uint64_t offset);
// Whether selects push aggregations into the partitions (on unless switched off; for measuring
// what the push-down saves). Process-wide; a select takes the setting when it is linked.
void set_series_push_down(bool on);

// Whether a reducer's reductions can run partition by partition.
bool reductions_push_down(const std::vector<queries::Reduction>& reductions);

// The request's expressions with the sparse accessor columns col(i) put back as the accessor
// paths they stand for (this.a.b), as the column store reads them.
queries::SelectRequest with_accessor_paths(queries::SelectRequest request);

// Turns the reader's partitions into one row stream with the vertex's blocks over it; owns the
// reader and closes it once every partition is opened. `partition_key` is the rowset cache key
// of a settled partition: with it the vertex's Memoize block records or replays the rows the
// blocks make of the partition.
Result<std::unique_ptr<value::RowStream>> link_series_read(
    std::unique_ptr<SeriesRead> reader, const runtime::TaskDescriptor& task,
    const queries::QueryRuntime& runtime, std::deque<queries::Block> blocks,
    queries::SelectRequest request, const std::optional<std::string>& partition_key = std::nullopt);

// The partial rows of a pushed-down reducer over one column span: the span's selected rows
// projected by the column store, then reduced by the reducer. The columnar aggregation can take
// this function's place without changing its callers.
Result<std::unique_ptr<value::RowStream>> aggregate_over_span(
    std::unique_ptr<value::RowStream> projected_rows, const queries::Block& partial,
    const runtime::TaskDescriptor& task, const queries::QueryRuntime& runtime);

// One listed partition of the metric series: its id range [start, end) and its files, each with
// the byte length it is read to and, for a column span, the ids kept from it.
struct SeriesPartitionFile {
  u128 id = 0;
  std::optional<std::uint64_t> byte_limit;
  std::optional<bytes::StreamRegionRange> id_range;
};
struct SeriesPartitionData {
  bytes::StreamRegionRange range;
  std::vector<SeriesPartitionFile> files;
};

// The partitions of a read of `bounds` over the snapshot, in plan order; `single` merges them
// into one (none over an empty plan).
Result<std::vector<SeriesPartitionData>> plan_series_partitions(const queries::Snapshot& snapshot,
                                                                const SeriesIdBounds& bounds,
                                                                bytes::ReadDirection direction,
                                                                bool single);

// The rowset cache key of a listed partition: its range and every file with the ids and bytes it
// is read within, so that a partition whose files change (coalesced, merged, truncated or grown)
// has another key.
std::string series_partition_cache_key(const SeriesPartitionData& partition);
// The key when the partition lies wholly below the settled horizon of `current_time` (the
// stream's rule, so nothing is cached without a current time or before its margin) and every
// file has a byte limit, else none.
std::optional<std::string> settled_series_partition_key(const SeriesPartitionData& partition,
                                                        std::optional<std::uint64_t> current_time);

// A partition handle of `series` holding `partition`, as its partitioned reads hand them out.
queries::PartitionHandle series_partition_handle(SeriesPartitionData partition);
// The listed partition a partition handle of `series` holds; null for any other handle.
const SeriesPartitionData* series_partition_of(const queries::PartitionHandle& partition);
// The listed partition of a handle of `series`, or of a partition received from the leader (its
// range and files); a received byte range that starts past zero is an error value.
Result<SeriesPartitionData> series_partition_data(const queries::PartitionHandle& partition);
// A listed partition as the record every partition travels as: a column span by the ids kept
// from it (it is read whole), an ingest buffer by the bytes read of it.
StreamPartition series_partition_record(const SeriesPartitionData& partition);

// The reader of one listed partition over the snapshot: the query's bounds clipped to the
// partition, only its files, each no further than listed.
Result<std::unique_ptr<SeriesRead>> open_series_partition(const queries::Snapshot& snapshot,
                                                          const SeriesPartitionData& partition,
                                                          const SeriesIdBounds& bounds,
                                                          bytes::ReadDirection direction);

class SeriesObject final : public runtime::Object {
 public:
  static constexpr std::string_view kName = "series";
  static constexpr std::string_view kTypeName = "oskel::tables::SeriesObject";

  explicit SeriesObject(std::shared_ptr<bytes::Store> store) : store_(std::move(store)) {}

  runtime::TypeIdentity type_id() const override;
  std::string_view name() const override { return kName; }
  void provide(runtime::CapabilityRequest& request) const override;

 private:
  std::shared_ptr<bytes::Store> store_;
};

runtime::ObjectHandle make_series(std::shared_ptr<bytes::Store> store);

}  // namespace oskel::tables
