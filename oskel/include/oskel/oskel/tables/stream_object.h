#pragma once

// `stream`: the namespace object through which queries and writers reach the store's event
// stream. It stores nothing of its own; each capability composes the stream read planner and
// reader, the tick writer and the stream deleter around a read transaction of the store or of a
// storage snapshot (stream_object_snapshot.h).
//
// It answers, in this order: the four reader flags ("id range optimized", "sort direction
// optimized", "partition optimized", "optimized for raw JSON"), "select" (one read transaction,
// one reader), "partition records" (plan the partitions of a read over a snapshot; read one),
// "update" (JSON record writes), "delete" (event ranges) and "close".
//
// A read ends in a `StreamSource` (the reader, the byte filter with its own matcher state, and what
// the pipeline is to be built from); the query engine's conversion builds the record pipeline
// over it and hands back a ready row stream (stream_object_select.h).
//
// Bounds come from queries, so none of them stops the program: an exclusive start at the
// largest id reads nothing (no id lies above it), an inclusive end at the largest id reads to
// the end of the id space, a start above the end is `InvalidReadRange`, and a window interval of
// 0 is an error value.

#include <chrono>
#include <deque>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "oskel/bytes/store/stream/delete/stream_deleter.h"
#include "oskel/bytes/store/stream/read/stream_read_plan.h"
#include "oskel/bytes/store/stream/read/store_reader.h"
#include "oskel/bytes/store/stream/read/stream_step.h"
#include "oskel/bytes/store/store.h"
#include "oskel/bytes/store/store_error.h"
#include "oskel/oskel/tables/stream_object_snapshot.h"
#include "oskel/queries/exec/partition_files.h"
#include "oskel/queries/exec/partition_select.h"
#include "oskel/queries/exec/select_request.h"
#include "oskel/queries/records/record_delete.h"
#include "oskel/value/json/row_stream.h"
#include "oskel/runtime/capabilities/close.h"
#include "oskel/runtime/capabilities/delete_json_records.h"
#include "oskel/runtime/capabilities/partition_select.h"
#include "oskel/runtime/capabilities/select.h"
#include "oskel/runtime/namespace/capability.h"
#include "oskel/runtime/namespace/object.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/u128.h"

namespace oskel::tables {

inline constexpr ErrorDomain kStreamObjectDomain{"stream object", ErrorCategory::kInvalidInput};

// The `stream` object's own refusals; the store's failures come as `bytes::StoreError`.
class StreamObjectError : public TableError<StreamObjectError> {
 public:
  enum class Kind : int {
    NoStreamSource,
    SourceExists,
    ByteRangeStart,
    NoIntersection,
    ForeignDeleteSpecification,
  };
  static constexpr const ErrorDomain& kDomain = kStreamObjectDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"NoStreamSource", "the snapshot doesn't include a source for the event stream"},
      {"SourceExists", "the snapshot already has a `{type}` source in it", {"type"}},
      {"ByteRangeStart",
       "byte ranges starting at positions other than zero are not currently supported"},
      {"NoIntersection",
       "the partition range ({partition}) doesn't intersect the query ({query})",
       {"partition", "query"}},
      {"ForeignDeleteSpecification", "the delete specification is not one of the event stream"},
  };
  static StreamObjectError no_stream_source() { return {Kind::NoStreamSource, {}}; }
  static StreamObjectError source_exists(std::string_view type) {
    return {Kind::SourceExists, {std::string(type)}};
  }
  static StreamObjectError byte_range_start() { return {Kind::ByteRangeStart, {}}; }
  // Both ranges in their bound form, "Included(10)..Excluded(20)".
  static StreamObjectError no_intersection(std::string partition, std::string query) {
    return {Kind::NoIntersection, {ErrorText{std::move(partition)}, ErrorText{std::move(query)}}};
  }
  static StreamObjectError foreign_delete_specification() {
    return {Kind::ForeignDeleteSpecification, {}};
  }

 private:
  friend TableError;
  using TableError::TableError;
};

// ---- read requests -----------------------------------------------------------------------------

// The raw pre-filter of a read: a compiled test over a record's text, shared by every reader of a
// query, each with a scratch state of its own.
class ByteFilterMatcher {
 public:
  virtual ~ByteFilterMatcher() = default;
  // False when the record cannot match; the record then reaches the pipeline without its text.
  virtual bool matches(std::string_view text) = 0;
};
class ByteFilter {
 public:
  virtual ~ByteFilter() = default;
  virtual std::unique_ptr<ByteFilterMatcher> new_matcher_state() const = 0;
};
using ByteFilterHandle = std::shared_ptr<const ByteFilter>;

// A read hint: an index instruction (which events of a stable span can match, through its index
// set) or a byte filter.
using IndexInstruction = bytes::IndexCondition;
using ReadHint = std::variant<IndexInstruction, ByteFilterHandle>;

// The last hint of each kind; either may be absent.
struct SplitReadHints {
  std::optional<IndexInstruction> index;
  ByteFilterHandle byte_filter;
};
SplitReadHints split_read_hints(std::vector<ReadHint> hints);

// A range of event ids as a query gives it.
struct StreamIdRange {
  bytes::KeyBound start = bytes::KeyBound::unbounded();
  bytes::KeyBound end = bytes::KeyBound::unbounded();
};

// "Included(10)..Excluded(20)", "Unbounded..Unbounded".
std::string id_range_text(const StreamIdRange& range);

// What the select pipeline is built from; the stream hands it on unchanged. The condition and
// the projection are the query engine's compiled forms.
struct StreamPipelineRequest {
  std::shared_ptr<const void> condition;
  std::shared_ptr<const void> projection;
  std::vector<std::vector<std::string>> raw_json_columns;
  // The per-step row budget of the source pump.
  std::optional<std::uint32_t> row_budget;
};

// The select input of a stream read.
struct StreamReadRequest {
  StreamIdRange id_range;
  bytes::ReadDirection sort_direction = bytes::ReadDirection::Forwards;
  std::vector<ReadHint> hints;
  StreamPipelineRequest pipeline;
};

// How the rows of a partitioned read are grouped: windows of `interval` ids counted from
// `origin`.
struct StreamWindowing {
  u128 origin = 0;
  u128 interval = 0;
};

// The planner's input for partitioned reads.
struct PartitionSelectRequest {
  StreamIdRange id_range;
  bytes::ReadDirection sort_direction = bytes::ReadDirection::Forwards;
  std::vector<ReadHint> hints;
  std::optional<StreamWindowing> windowing;
  // One partition for the whole read; windowing together with it stops the program.
  bool single = false;
};

// The query arguments the stream looks at.
struct StreamQueryArguments {
  // The vertex's fixed current time, in 100-nanosecond ticks.
  std::optional<std::uint64_t> current_time;
};

// Whether a partition ending at `end` lies entirely before the query's current time T by the
// settling margin: end <= T * 2^64 - 3,000,000,000. Rows of such a partition cannot change, so
// the pipeline may cache them.
bool partition_is_settled(u128 end, std::uint64_t current_time);
// The rowset cache key text of a settled partition of an object of `kind` ("stream", "series"):
// its range, then every file by id with the ids kept from it and the end of the bytes read.
std::string files_cache_key(std::string_view kind, IdRange range, std::vector<PartitionFile> files);
// The rowset cache key of a settled stream partition: its range and every file with its limits.
std::string partition_cache_key(const StreamPartition& partition);

// ---- record sources ----------------------------------------------------------------------------

// The byte filter as the reader's pre-filter: passes every record when there is no filter.
struct ByteFilterCheck {
  ByteFilterMatcher* matcher = nullptr;
  bool operator()(std::string_view text) const {
    return matcher == nullptr || matcher->matches(text);
  }
};

// A planned stream read ready for the select pipeline: the reader, the byte filter with a matcher
// state of its own, the rowset cache key the pipeline may use, and the pipeline's request.
class StreamSource {
 public:
  StreamSource(bytes::StoreReader reader, ByteFilterHandle filter,
               std::optional<std::string> rowset_cache_key, StreamQueryArguments arguments,
               StreamPipelineRequest pipeline);

  // One record to `consumer(const bytes::DecodedRecord&) -> Result<void>`, its text absent when
  // the byte filter rejected it; Exhausted at the end.
  template <class Consumer>
  Result<bytes::ReadStep> next(Consumer&& consumer) {
    bytes::StreamRecordSource<ByteFilterCheck> source(*reader_, ByteFilterCheck{matcher_.get()});
    return source.next(std::forward<Consumer>(consumer));
  }
  // Hands the files found damaged to the quarantine and completes the read transaction.
  Result<void, bytes::StreamReadError> close() { return reader_->close(); }

  bytes::StoreReader& reader() { return *reader_; }
  const ByteFilterHandle& byte_filter() const { return filter_; }
  const std::optional<std::string>& rowset_cache_key() const { return rowset_cache_key_; }
  const StreamQueryArguments& arguments() const { return arguments_; }
  const StreamPipelineRequest& pipeline() const { return pipeline_; }
  StreamPipelineRequest take_pipeline() { return std::move(pipeline_); }

 private:
  std::unique_ptr<bytes::StoreReader> reader_;
  ByteFilterHandle filter_;
  std::unique_ptr<ByteFilterMatcher> matcher_;
  std::optional<std::string> rowset_cache_key_;
  StreamQueryArguments arguments_;
  StreamPipelineRequest pipeline_;
};

// ---- planning ----------------------------------------------------------------------------------

// Plans a read of `range`; the planned read holds the transaction. A start above the end is
// `InvalidReadRange` with both bounds as given; an empty range is planned and reads nothing.
// With `files`, the read uses only those files and every one must be used (`InvalidFileSet`).
Result<bytes::StreamReadPlan, bytes::StreamReadError> plan_stream_read(
    bytes::KernelReadTransaction txn, std::optional<bytes::FileSet> files,
    const StreamIdRange& range, std::optional<IndexInstruction> index,
    bytes::ReadDirection direction);

// The whole-stream read: a new read transaction of `store` (BeginTransaction when none can
// begin), planned (ReadStream around the read error) and handed on with the request's byte
// filter and pipeline parts.
Result<StreamSource> stream_select(const std::shared_ptr<bytes::Store>& store,
                                   std::optional<std::string> rowset_cache_key,
                                   const StreamQueryArguments& arguments,
                                   StreamReadRequest request);

// The partitions of a read over `snapshot`, in run order. No partial list is returned.
Result<std::vector<StreamPartition>> plan_stream_partitions(const queries::Snapshot& snapshot,
                                                            PartitionSelectRequest request);

// The read of one partition over `snapshot`: the request's range clipped to the partition, only
// the partition's files, each no further than the partition allows.
Result<StreamSource> event_stream_snapshot_source(const queries::Snapshot& snapshot,
                                                  const StreamPartition& partition,
                                                  const StreamQueryArguments& arguments,
                                                  StreamReadRequest request);

// ---- capability values -------------------------------------------------------------------------

// "select": converts once, either into a planned read or into the query engine's ready row
// stream (stream_object_select.cc).
class StreamSelect final : public queries::QuerySelectConversion {
 public:
  explicit StreamSelect(std::shared_ptr<bytes::Store> store) : store_(std::move(store)) {}
  // A second conversion stops with "attempt to convert multiple times".
  Result<StreamSource> convert(std::optional<std::string> rowset_cache_key,
                               const StreamQueryArguments& arguments, StreamReadRequest request);
  Result<std::unique_ptr<value::RowStream>> convert(
      std::optional<queries::PartitionKeys> partition_keys, const runtime::TaskDescriptor& task,
      const queries::QueryRuntime& runtime, std::deque<queries::Block> blocks,
      queries::SelectRequest request) override;

 private:
  std::shared_ptr<bytes::Store> store_;
};

// The files of a partition record as a peer reports them: a byte range becomes the rows asked for
// and an id range the bounds.
std::vector<queries::FileRequirement> partition_file_requirements(const StreamPartition& partition);

// One partition of a stream read as the query engine carries it to the vertex that reads it.
struct StreamSourcePartition final : queries::SourcePartition,
                                     queries::PartitionFiles,
                                     queries::DescribedPartition {
  explicit StreamSourcePartition(StreamPartition p) : partition(std::move(p)) {}
  StreamPartition partition;
  std::vector<queries::FileRequirement> file_requirements() const override {
    return partition_file_requirements(partition);
  }
  queries::PartitionExtent extent() const override {
    return {partition.range.start, partition.range.end, partition.files.size()};
  }
};

// The stream planner's request for a query engine's partition request: the window, the bounds,
// the byte filters of the read's fragments (index instructions are left out: the reader then
// reads every event of a span and the pipeline's condition decides), the direction and whether
// one partition is asked for.
PartitionSelectRequest partition_select_request(const queries::PartitionRequest& request);

// "partition records": usable any number of times; every operation forks its own transaction.
class StreamPartitionSelect final : public queries::QueryPartitionSelect {
 public:
  Result<std::vector<StreamPartition>> plan_partitions(const queries::Snapshot& snapshot,
                                                       PartitionSelectRequest request) const {
    return plan_stream_partitions(snapshot, std::move(request));
  }
  Result<StreamSource> read_partition(const queries::Snapshot& snapshot,
                                      const StreamPartition& partition,
                                      const StreamQueryArguments& arguments,
                                      StreamReadRequest request) const {
    return event_stream_snapshot_source(snapshot, partition, arguments, std::move(request));
  }
  // The read of one partition as a ready row stream, the vertex's blocks linked over it.
  Result<std::unique_ptr<value::RowStream>> read_partition_rows(
      const queries::Snapshot& snapshot, const StreamPartition& partition,
      const runtime::TaskDescriptor& task, const queries::QueryRuntime& runtime,
      std::deque<queries::Block> blocks, queries::SelectRequest request) const;

  // The planned partitions, each as a `StreamSourcePartition`.
  Result<std::vector<queries::PartitionHandle>> partitions(
      const queries::Snapshot& snapshot, const queries::PartitionRequest& request) const override;
  // `read_partition_rows` of a handle that `partitions` gave; a handle of another source stops
  // the program.
  Result<std::unique_ptr<value::RowStream>> select_partition(
      const queries::Snapshot& snapshot, const queries::PartitionHandle& partition,
      const runtime::TaskDescriptor& task, const queries::QueryRuntime& runtime,
      std::deque<queries::Block> blocks, queries::SelectRequest request) const override;
};

// The delete statement's input: the ids to delete and the read hints of its condition.
class StreamDeleteSpecification final : public runtime::DeleteSpecification {
 public:
  StreamDeleteSpecification(StreamIdRange range, std::vector<ReadHint> hints)
      : range_(range), hints_(std::move(hints)) {}
  const StreamIdRange& range() const { return range_; }
  const std::vector<ReadHint>& hints() const { return hints_; }

 private:
  StreamIdRange range_;
  std::vector<ReadHint> hints_;
};

// "delete": takes a `StreamDeleteSpecification` or the query engine's specification (converted
// by `stream_delete_specification`); a deletion of the requested id range inside the store's maintenance transaction, with
// the request's last byte filter kept as the quick text test of its records.
class StreamDeleteOperations final : public queries::QueryDeleteOperations {
 public:
  // MaintenanceAlreadyRunning while another maintenance runs, BeginTransaction when none can
  // begin, DeleteStream when the deletion cannot be planned.
  static Result<std::unique_ptr<StreamDeleteOperations>, bytes::StoreError> create(
      const bytes::Store& store, const StreamDeleteSpecification& specification);

  // One step of the deletion, deciding by record (with the byte filter as the text test) or by
  // key; true while there is more to do. DeleteStream around the deleter's error.
  Result<bool, bytes::StoreError> run_records(bytes::EventDecision::RecordCallback decide);
  Result<bool, bytes::StoreError> run_keys(bytes::EventDecision::KeyCallback decide);
  // Completes the deletion once `run` answered false; DeleteStream around the deleter's error.
  Result<void, bytes::StoreError> finish();

  // The query engine's deletion: the same steps, the record test deciding.
  Result<bool> delete_records(queries::RecordTest& test) override;
  Result<bool> delete_keys(queries::RecordTest& test) override;
  Result<void> finish_deletion() override;

  const ByteFilterHandle& byte_filter() const { return filter_; }

 private:
  StreamDeleteOperations(bytes::BoxedStreamDeleter deleter, ByteFilterHandle filter)
      : deleter_(std::move(deleter)), filter_(std::move(filter)) {}

  bytes::BoxedStreamDeleter deleter_;
  ByteFilterHandle filter_;
  std::unique_ptr<ByteFilterMatcher> matcher_;
};

// "close": closes the store's kernel, which refuses while a writer or reader is active.
class StreamCloseOperations final : public runtime::CloseOperations {
 public:
  explicit StreamCloseOperations(std::shared_ptr<bytes::Store> store) : store_(std::move(store)) {}
  // One attempt; an already closed store closes again successfully.
  bool close() override;
  // Attempts until one succeeds or more than `limit` has passed since the first, pausing
  // `close_retry_pause(limit)` between them.
  bool close_within(std::chrono::nanoseconds limit) override;

 private:
  std::shared_ptr<bytes::Store> store_;
};

// A tenth of `limit`, at least 1 and at most 10 milliseconds.
std::chrono::nanoseconds close_retry_pause(std::chrono::nanoseconds limit);

// The current time as an event id: 100-nanosecond ticks since 0001-01-01 as the id's high half,
// 0 as its low half.
u128 current_event_id();

// ---- the object --------------------------------------------------------------------------------

class StreamObject final : public runtime::Object {
 public:
  static constexpr std::string_view kName = "stream";
  static constexpr std::string_view kTypeName = "oskel::tables::StreamObject";

  explicit StreamObject(std::shared_ptr<bytes::Store> store) : store_(std::move(store)) {}

  runtime::TypeIdentity type_id() const override;
  std::string_view name() const override { return kName; }
  void provide(runtime::CapabilityRequest& request) const override;
  // The store whose event stream the object reads, for callers that scan it whole.
  const std::shared_ptr<bytes::Store>& store() const { return store_; }

 private:
  std::shared_ptr<bytes::Store> store_;
};

runtime::ObjectHandle make_stream(std::shared_ptr<bytes::Store> store);

}  // namespace oskel::tables
