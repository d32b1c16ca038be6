/*
 * Turns reads of a stored metric series into row streams and offers those reads, along with JSON
 * writes and closing, as capabilities of the series object. A plain select opens a reader on the
 * store; a partitioned select first plans partition handles from a snapshot and later opens one of
 * them with its file limits. Both paths end in link_series_read, which builds one stream per
 * partition, either a column span or a row-oriented tick, queues them and puts the remaining
 * blocks on top. Where the front reduction can be combined from partial rows, it runs inside each
 * partition and a combining block takes its place. That push-down hangs on one process-wide
 * switch.
 */
#include "oskel/oskel/tables/series_object.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "oskel/bytes/store/store_error.h"
#include "oskel/bytes/store/stream/write/stream_write_capability.h"
#include "oskel/columns/aggregate/columnar_aggregation.h"
#include "oskel/columns/encodings/encoded_operations.h"
#include "oskel/columns/project/columnar_projection.h"
#include "oskel/oskel/tables/column_reduction_conversion.h"
#include "oskel/queries/exec/partition_files.h"
#include "oskel/oskel/tables/storage_tables_close.h"
#include "oskel/oskel/tables/stream_object.h"
#include "oskel/oskel/tables/stream_object_snapshot.h"
#include "oskel/runtime/capabilities/partition_select.h"
#include "oskel/queries/linker/link.h"
#include "oskel/queries/linker/queued_streams.h"
#include "oskel/queries/records/record_select.h"
#include "oskel/runtime/capabilities/close.h"
#include "oskel/runtime/capabilities/flags.h"
#include "oskel/runtime/capabilities/select.h"
#include "oskel/runtime/capabilities/write_json_records.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/panic.h"
#include "oskel/value/expr/rewrite.h"

namespace oskel::tables {

using bytes::KeyBound;
using bytes::StoreError;
using queries::Block;
using queries::Expression;
using queries::Reduction;
using queries::ReductionOperation;

namespace {

constexpr std::string_view kSeriesTarget = "oskel::byte_storage::metric_series";

// Unbounded leaves the switch and is answered by the last line, so the function has a return value
// on every path.
KeyBound key_bound(const queries::IdBound& b) {
  switch (b.kind) {
    case queries::IdBound::Kind::Included: return KeyBound::included(b.id);
    case queries::IdBound::Kind::Excluded: return KeyBound::excluded(b.id);
    case queries::IdBound::Kind::Unbounded: break;
  }
  return KeyBound::unbounded();
}

// The records of one tick as the record pipeline reads them.
struct SeriesTickRows {
  // Owned here, so the tick reader lives as long as the pipeline that holds these rows.
  std::unique_ptr<RowOrientedSeriesReaderPartition> partition;

  // Pulls one record and hands its id and text to the consumer. False means the tick has no more
  // records; an error from the partition or from the consumer ends the call at once through
  // OSKEL_TRY.
  template <class F>
  Result<bool> next(F&& consumer) {
    auto record = OSKEL_TRY(partition->next_record());
    if (!record) return false;
    OSKEL_TRY(consumer(queries::RecordInput{record->id, record->text}));
    return true;
  }
  Result<std::optional<u128>> next_id() { return partition->next_id(); }
  Result<void> close() { return partition->close_tick_reader(); }
};

// The rows the column store hands out, pushed to the sink.
struct SinkRows {
  value::RowSink* sink;
  // The sink's answer goes back to the column store unchanged, so the store's loop learns what the
  // sink said to each row.
  Result<value::RowAnswer> consume(std::span<const value::Value> row) {
    return sink->push_row(row);
  }
};

// A stream over one column span that the column store answers in one step; the span is closed
// when the stream is dropped unfinished.
class ColumnSpanStream : public value::RowStream {
 public:
  // Takes over both the span and the task context; the subclasses work through these two members
  // and own neither separately.
  ColumnSpanStream(std::unique_ptr<columns::ColumnOrientedSeriesPartition> partition,
                   std::unique_ptr<runtime::TaskExecutionContext> task)
      : partition_(std::move(partition)), task_(std::move(task)) {}
  // Checks closed() first so that a span already closed by a finished run is not closed a second
  // time. The result is discarded because a destructor has no way to return an error.
  ~ColumnSpanStream() override {
    if (partition_ && !partition_->closed()) (void)partition_->close_partition();
  }
  // Both subclasses return Finished from their first successful step, so this loop normally makes
  // one pass. An error from run_step leaves through OSKEL_TRY, and the span is then closed by the
  // destructor if it is still open.
  Result<void> run_to_completion(value::RowSink& sink) final {
    while (OSKEL_TRY(run_step(sink)) != value::StreamStep::Finished) {}
    return {};
  }
  const runtime::RuntimeExecutionContext* runtime_context_of() const final {
    return &task_->runtime();
  }

 protected:
  std::unique_ptr<columns::ColumnOrientedSeriesPartition> partition_;
  std::unique_ptr<runtime::TaskExecutionContext> task_;
};

// One column span projected by the column store in one step: the selected rows, each with one
// value per projected expression.
class ColumnStoreProjectionSource final : public ColumnSpanStream {
 public:
  ColumnStoreProjectionSource(std::unique_ptr<columns::ColumnOrientedSeriesPartition> partition,
                              std::optional<Expression> condition,
                              std::vector<Expression> projection,
                              std::unique_ptr<runtime::TaskExecutionContext> task)
      : ColumnSpanStream(std::move(partition), std::move(task)),
        condition_(std::move(condition)),
        projection_(std::move(projection)) {}

  Result<value::StreamStep> run_step(value::RowSink& sink) override {
    columns::TracedColumnSpan span("column store projection", kSeriesTarget, "module",
                                   kSeriesTarget);
    // The work sits in a lambda so that each outcome, including an early error return from
    // OSKEL_TRY, passes through span.finish and the trace sees the result.
    auto run = [&]() -> Result<value::StreamStep> {
      // A step asked for after the projection has been done pushes no rows and just reports the
      // end again.
      if (projected_) return value::StreamStep::Finished;
      SinkRows rows{&sink};
      OSKEL_TRY(columns::project_over_column_span(*task_, *partition_, condition_, projection_,
                                                  projected_, rows));
      return value::StreamStep::Finished;
    };
    return span.finish(run());
  }

 private:
  std::optional<Expression> condition_;
  std::vector<Expression> projection_;
  // Passed by reference to project_over_column_span; nothing in this class sets it. It separates a
  // span still to be projected from one that has already handed out its rows.
  bool projected_ = false;
};

// One column span aggregated by the column store in one step: one row per group, the key values
// and then one value per reduction, as the grouping or reducer block would give over the span's
// selected rows.
class ColumnStoreAggregationSource final : public ColumnSpanStream {
 public:
  ColumnStoreAggregationSource(std::unique_ptr<columns::ColumnOrientedSeriesPartition> partition,
                               std::optional<Expression> condition, std::vector<Expression> key,
                               std::vector<columns::ColumnReduction> reductions,
                               std::unique_ptr<runtime::TaskExecutionContext> task)
      : ColumnSpanStream(std::move(partition), std::move(task)) {
    // The stage holds plain pointers to objects owned by the base class. They stay valid because
    // the base members are destroyed after stage_ and are not reassigned here. They are read from
    // task_ and partition_, not from the constructor's parameters, which have been moved from by
    // now.
    stage_.task = task_.get();
    stage_.partition = partition_.get();
    stage_.key = std::move(key);
    stage_.reductions = std::move(reductions);
    stage_.condition = std::move(condition);
  }

  Result<value::StreamStep> run_step(value::RowSink& sink) override {
    columns::TracedColumnSpan span("column store aggregation", kSeriesTarget, "module",
                                   kSeriesTarget);
    auto run = [&]() -> Result<value::StreamStep> {
      SinkRows rows{&sink};
      OSKEL_TRY(columns::aggregate_over_column_span(stage_, rows));
      return value::StreamStep::Finished;
    };
    return span.finish(run());
  }

 private:
  columns::ColumnAggregationStage stage_;
};

// The columns of the partition's rows (col(i)) as the projection expressions they stand for, so
// that a block's expressions read the span's columns themselves.
struct ProjectedColumnStep {
  const std::vector<Expression>* projection;
  // With projection [this.host, this.cpu], col(1) becomes this.cpu, so sum(col(1)) reads the
  // span's cpu column directly. The false beside a replacement keeps the rewrite out of it, since
  // a column inside the projected expression belongs to another row and must not be replaced
  // again. Columns numbered past the projection are left as they are.
  std::pair<Expression, bool> pre_visit(Expression node) {
    if (const auto* v = node.get_if<expr::Variable>();
        v != nullptr && v->form() == expr::Variable::Form::Column &&
        v->number() < projection->size()) {
      return {(*projection)[v->number()], false};
    }
    return {std::move(node), true};
  }
};

// Sparse accessor columns back to the accessor paths they stand for.
struct AccessorPathStep {
  const std::vector<std::vector<std::string>>* paths;
  // Builds the path from the outside in, starting at the whole record: for the segments "a", "b"
  // the column becomes this.a.b. An empty path gives the record itself, and a column without a
  // listed path stays untouched.
  std::pair<Expression, bool> pre_visit(Expression node) {
    if (const auto* v = node.get_if<expr::Variable>();
        v != nullptr && v->form() == expr::Variable::Form::Column && v->number() < paths->size()) {
      Expression out = Expression::variable(expr::Variable::this_());
      for (const std::string& segment : (*paths)[v->number()])
        out = Expression::accessor(std::move(out), segment);
      return {std::move(out), false};
    }
    return {std::move(node), true};
  }
};

// The block at the front of `blocks` when it can run partition by partition: a reducer, or a
// grouping whose groups are reduced, with reductions that combine from partial rows.
struct PushableAggregation {
  // Both pointers point into the deque given to pushable_aggregation, so they are valid just as
  // long as its front block is neither moved nor removed.
  const std::vector<Expression>* key = nullptr;  // null for a reducer
  const std::vector<Reduction>* reductions = nullptr;
};
// Looks through a grouping to the block that handles each group, then demands a reducer there. A
// grouping over anything but a reducer therefore gives nullopt, as does a reducer with a reduction
// that cannot be combined.
std::optional<PushableAggregation> pushable_aggregation(const std::deque<Block>& blocks) {
  if (blocks.empty()) return std::nullopt;
  PushableAggregation out;
  const Block* front = &blocks.front();
  if (const auto* grouping = std::get_if<queries::GroupingBlock>(&front->node)) {
    // A grouping without keys is not pushed down; key being null is reserved for a bare reducer.
    if (grouping->key.empty()) return std::nullopt;
    out.key = &grouping->key;
    front = &*grouping->group;
  }
  const auto* reducer = std::get_if<queries::ReducerBlock>(&front->node);
  if (reducer == nullptr || !reductions_push_down(reducer->reductions)) return std::nullopt;
  out.reductions = &reducer->reductions;
  return out;
}

// The block that combines the partial rows of `pushed` in its place: the same keys as columns,
// the combining reductions over the columns after them.
Block combining_block(const PushableAggregation& pushed) {
  // Partial rows hold the keys first and the reductions after them. With two keys and the
  // reductions count and max, a partial row is [k0, k1, count, max], so the combining block groups
  // by col(0) and col(1) and takes sum(col(2)) and max(col(3)). Without keys the offset is 0 and
  // the reductions start at col(0).
  const std::uint64_t keys = pushed.key != nullptr ? pushed.key->size() : 0;
  Block reducer{queries::ReducerBlock{reaggregation_reductions(*pushed.reductions, keys)}};
  if (pushed.key == nullptr) return reducer;
  std::vector<Expression> key;
  for (std::uint64_t k = 0; k < keys; ++k)
    key.push_back(Expression::variable(expr::Variable::column(k)));
  return Block{queries::GroupingBlock{std::move(key), queries::BlockBox(std::move(reducer))}};
}

// Tells whether an answer depends on the order of the rows. The ShortCircuiting kind needs no
// closer look, because link_series_read asks this about reductions that reductions_push_down has
// let through, and First is the one short-circuiting operation it accepts.
bool takes_first_or_last(const std::vector<Reduction>& reductions) {
  for (const Reduction& r : reductions) {
    if (r.operation.kind() == ReductionOperation::Kind::Last ||
        r.operation.kind() == ReductionOperation::Kind::ShortCircuiting)
      return true;
  }
  return false;
}

// The pushed aggregation as the column store takes it: keys and arguments over the span's own
// columns instead of the projected row's.
struct ColumnAggregationRequest {
  std::vector<Expression> key;
  std::vector<columns::ColumnReduction> reductions;
};
ColumnAggregationRequest column_aggregation_request(const PushableAggregation& pushed,
                                                    const std::vector<Expression>& projection) {
  // The step keeps a pointer to the caller's projection, which must outlive the rewrites below;
  // the finished request holds its own expressions.
  ProjectedColumnStep step{&projection};
  ColumnAggregationRequest out;
  if (pushed.key != nullptr) {
    for (const Expression& k : *pushed.key) out.key.push_back(expr::rewrite(k, step));
  }
  for (const Reduction& r : *pushed.reductions) {
    // Converted first and rewritten second: the arguments still name columns of the projected row
    // after the conversion, and the column store would otherwise look for those numbers in the
    // span.
    columns::ColumnReduction c = from_plan_reduction(r);
    for (Expression& a : c.arguments) a = expr::rewrite(std::move(a), step);
    out.reductions.push_back(std::move(c));
  }
  return out;
}

}  // namespace

namespace {
// Process-wide, on by default. Relaxed ordering is enough because the flag publishes no other
// data.
std::atomic<bool> series_push_down{true};
}  // namespace

// link_series_read loads the flag once per call, so a change affects reads linked afterwards,
// while streams already built keep their shape.
void set_series_push_down(bool on) { series_push_down.store(on, std::memory_order_relaxed); }

// Accepts a list when each partition can reduce its own rows to one value per reduction and those
// values can be reduced again to the full answer. One unsuitable reduction refuses the whole list,
// since all of them share the same partial row. An operation added here also needs a case in
// reaggregation_reductions, which panics on kinds it does not know.
bool reductions_push_down(const std::vector<Reduction>& reductions) {
  // Without reductions a partial row would carry no value to combine, so the plain block is kept.
  if (reductions.empty()) return false;
  for (const Reduction& r : reductions) {
    // Each pushed reduction must read exactly one argument, and it yields one column of the
    // partial row.
    if (r.arguments.size() != 1) return false;
    switch (r.operation.kind()) {
      case ReductionOperation::Kind::Count:
      case ReductionOperation::Kind::Sum:
      case ReductionOperation::Kind::Min:
      case ReductionOperation::Kind::Max:
      case ReductionOperation::Kind::Last: break;
      case ReductionOperation::Kind::ShortCircuiting:
        // Of the short-circuiting operations, First alone can be taken again over the partial
        // results.
        if (r.operation.operation() != queries::ShortCircuitingOperation::First) return false;
        break;
      default: return false;
    }
  }
  return true;
}

// Gives the reductions that run over partial rows, where `offset` is the number of key columns
// before the reduced values. The result has the same length and order as `pushed`, so the final
// row looks the way the original block would have made it.
std::vector<Reduction> reaggregation_reductions(const std::vector<Reduction>& pushed,
                                                std::uint64_t offset) {
  std::vector<Reduction> out;
  out.reserve(pushed.size());
  for (std::size_t i = 0; i < pushed.size(); ++i) {
    ReductionOperation op = pushed[i].operation;
    switch (op.kind()) {
      // Partial counts have to be added up, not counted: partitions with 3 and 4 rows give partial
      // rows 3 and 4, whose sum is 7, while counting them would give 2.
      case ReductionOperation::Kind::Count: op = ReductionOperation::Kind::Sum; break;
      case ReductionOperation::Kind::Sum:
      case ReductionOperation::Kind::Min:
      case ReductionOperation::Kind::Max:
      // The last of the partial lasts is the last of the whole read, provided the partials arrive
      // in the order in which the partitions are read. The same holds for First in the next case.
      case ReductionOperation::Kind::Last:
      case ReductionOperation::Kind::ShortCircuiting: break;
      default: panic("unsupported operation");
    }
    Reduction r;
    // Reduction i reads its own partial value: with an offset of 2, the second reduction (i = 1)
    // reads col(3).
    r.arguments.push_back(Expression::variable(expr::Variable::column(offset + i)));
    r.operation = op;
    out.push_back(std::move(r));
  }
  return out;
}

// Makes a request that the column store can evaluate against the records themselves, with no
// sparse columns left in the projection or the condition. A request without sparse accessors comes
// back unchanged.
queries::SelectRequest with_accessor_paths(queries::SelectRequest request) {
  if (!request.sparse_accessors || request.sparse_accessors->empty()) return request;
  AccessorPathStep step{&*request.sparse_accessors};
  for (Expression& e : request.projection) e = expr::rewrite(std::move(e), step);
  if (request.condition) request.condition = expr::rewrite(std::move(*request.condition), step);
  // Cleared because the columns are now written out as paths; a leftover list would claim that
  // col(n) still stands for an accessor.
  request.sparse_accessors.reset();
  return request;
}

// Starts its own read transaction on the store and moves it into the reader. The absent file
// limits mean the read is not tied to particular files. Failing to begin the transaction and
// failing to build the reader are reported as different error kinds.
Result<std::unique_ptr<SeriesRead>> open_series_reader(const bytes::Store& store,
                                                       const SeriesIdBounds& bounds,
                                                       bytes::ReadDirection direction) {
  auto txn = store.kernel().read();
  if (!txn)
    return fail(StoreError(StoreError::Kind::BeginTransaction, txn.error().to_error()).to_error());
  auto reader = SeriesRead::create(std::move(*txn), std::nullopt, bounds, direction);
  if (!reader)
    return fail(StoreError(StoreError::Kind::ReadSeries, reader.error().to_error()).to_error());
  return std::move(*reader);
}

// Runs the partial block over projected rows instead of inside the column store. link_series_read
// comes here when push-down applies but the column store may not do the reduction itself, which is
// the case for a first or last read backwards.
Result<std::unique_ptr<value::RowStream>> aggregate_over_span(
    std::unique_ptr<value::RowStream> projected_rows, const Block& partial,
    const runtime::TaskDescriptor& task, const queries::QueryRuntime& runtime) {
  columns::TracedColumnSpan span("column store aggregation", kSeriesTarget, "module",
                                 kSeriesTarget);
  // A copy, since the caller uses the same partial block again for the next partition.
  std::deque<Block> blocks{partial};
  return span.finish(
      queries::link_select_source(std::move(projected_rows), std::move(blocks), task, runtime));
}

// Takes over the reader and empties it before returning: each partition becomes a stream, but rows
// are left to those streams. `partition_key` matters just when blocks remain to be linked over the
// queue.
Result<std::unique_ptr<value::RowStream>> link_series_read(
    std::unique_ptr<SeriesRead> reader, const runtime::TaskDescriptor& task,
    const queries::QueryRuntime& runtime, std::deque<Block> blocks, queries::SelectRequest request,
    const std::optional<std::string>& partition_key) {
  // The push-down: with at least one partition, the front reducer (or grouping of a reducer) runs
  // in each partition and a combining block takes its place (over no partition the plain block
  // answers the empty input as it always does).
  std::optional<Block> partial;
  std::optional<ColumnAggregationRequest> columnar_aggregation;
  // Two forms of the request are needed side by side: column spans use this rewritten one, while
  // ticks get the original, whose sparse accessors the record pipeline receives as they are.
  const queries::SelectRequest columnar = with_accessor_paths(request);
  std::optional<PushableAggregation> pushed;
  if (series_push_down.load(std::memory_order_relaxed)) pushed = pushable_aggregation(blocks);
  // The check for queued partitions matters because a pushed Count is replaced by a Sum, which
  // would have no partial rows to add up if nothing were read.
  if (pushed && reader->queued() > 0) {
    // The column store takes a span's rows in id order, so a first or last of a backwards read
    // stays on the projected rows.
    if (request.direction == queries::ScanDirection::Forwards ||
        !takes_first_or_last(*pushed->reductions))
      columnar_aggregation = column_aggregation_request(*pushed, columnar.projection);
    // Must come before the move below: `pushed` points into the front block, and after the move
    // and pop_front its pointers no longer lead to the keys and reductions. The columnar request
    // above is built early for the same reason.
    Block combining = combining_block(*pushed);
    partial = std::move(blocks.front());
    blocks.pop_front();
    blocks.push_front(std::move(combining));
  }

  // Partitions are queued in the order the reader gives them, which the combining First and Last
  // rely on.
  queries::QueuedStreams queue(runtime::TaskExecutionContext(runtime.context, task));
  for (;;) {
    auto next = reader->next_partition();
    if (!next) return fail(std::move(next).error());
    if (!*next) break;
    std::unique_ptr<columns::SeriesPartition> partition = std::move(*next);
    if (partition->kind() == columns::SeriesPartition::Kind::ColumnSpan) {
      std::unique_ptr<columns::ColumnSpanSource> source = partition->take_span_source();
      // The kind check above is what permits this cast. release() hands the object straight to the
      // new unique_ptr, so it has one owner throughout.
      std::unique_ptr<columns::ColumnOrientedSeriesPartition> span(
          static_cast<columns::ColumnOrientedSeriesPartition*>(source.release()));
      if (columnar_aggregation) {
        // Condition, keys and reductions are copied, not moved, because later spans of the same
        // read need them too. This stream already yields partial rows, so no partial block is
        // linked over it.
        queue.push(std::unique_ptr<value::RowStream>(std::make_unique<ColumnStoreAggregationSource>(
            std::move(span), columnar.condition, columnar_aggregation->key,
            columnar_aggregation->reductions,
            std::make_unique<runtime::TaskExecutionContext>(runtime.context, task))));
        continue;
      }
      std::unique_ptr<value::RowStream> rows = std::make_unique<ColumnStoreProjectionSource>(
          std::move(span), columnar.condition, columnar.projection,
          std::make_unique<runtime::TaskExecutionContext>(runtime.context, task));
      if (partial) {
        // The Result is queued as it is, without OSKEL_TRY, so a link that fails here does not end
        // the loop over the partitions.
        queue.push(aggregate_over_span(std::move(rows), *partial, task, runtime));
      } else {
        queue.push(std::move(rows));
      }
      continue;
    }
    // What is not a column span is taken to be a row-oriented tick; a third partition kind would
    // need its own branch before this cast.
    std::unique_ptr<RowOrientedSeriesReaderPartition> tick(
        static_cast<RowOrientedSeriesReaderPartition*>(partition.release()));
    // Filled anew for each tick because the pipeline takes the deque over. It stays empty without
    // push-down, and the tick then gives its selected rows directly.
    std::deque<Block> per_partition;
    if (partial) per_partition.push_back(*partial);
    queue.push(queries::link_record_pipeline(SeriesTickRows{std::move(tick)}, request,
                                             std::move(per_partition), task, runtime));
  }
  // The partitions have been taken out by now and belong to their streams, so the reader can be
  // closed before any of them runs.
  OSKEL_TRY(reader->close());
  std::unique_ptr<value::RowStream> chain =
      std::make_unique<queries::QueuedStreams>(std::move(queue));
  // With no block left there is nothing to compute over the queue, and the chain is returned
  // without using the partition key.
  if (blocks.empty()) return chain;
  // The blocks left (a combining block in place of a pushed reducer, a Memoize block) make the
  // partition's answer, which a settled partition's key lets the rowset cache keep.
  return queries::link_select_source(std::move(chain), std::move(blocks), task, runtime,
                                     partition_key);
}

// ---- partitions ----------------------------------------------------------------------------------

namespace {

// Flattens the planned files, keyed by id, into the list that a partition carries, keeping both
// limits of each.
std::vector<SeriesPartitionFile> partition_files(const PlannedSeriesPartition& planned) {
  std::vector<SeriesPartitionFile> out;
  for (auto& [id, limit] : planned.files())
    out.push_back(SeriesPartitionFile{id, limit.byte_limit, limit.id_range});
  return out;
}

std::string bounds_text(const SeriesIdBounds& b) {
  return bytes::bound_of(b.start).debug() + ".." + bytes::bound_of(b.end).debug();
}

}  // namespace

// Combines the partition's range with each file's limits, so the same range read from other files,
// or from more bytes of the same file, gets another key. A byte limit of 4096 enters as the range
// 0 to 4096; a missing limit is left out.
std::string series_partition_cache_key(const SeriesPartitionData& partition) {
  std::vector<PartitionFile> files;
  for (const SeriesPartitionFile& f : partition.files) {
    PartitionFile file;
    file.id = f.id;
    if (f.byte_limit) file.byte_range = ByteRange{0, *f.byte_limit};
    if (f.id_range) file.id_range = IdRange{f.id_range->start, f.id_range->end};
    files.push_back(file);
  }
  return files_cache_key("series", IdRange{partition.range.start, partition.range.end},
                         std::move(files));
}

// Gives a key just when the partition's answer can be kept: the current time is known, the end of
// the range counts as settled at that time, and each file has a byte limit. In every other case it
// returns nullopt and link_series_read gets no key.
std::optional<std::string> settled_series_partition_key(const SeriesPartitionData& partition,
                                                        std::optional<std::uint64_t> current_time) {
  if (!current_time || !partition_is_settled(partition.range.end, *current_time))
    return std::nullopt;
  // A file listed without a byte limit is read to whatever end it has when read.
  for (const SeriesPartitionFile& f : partition.files) {
    if (!f.byte_limit) return std::nullopt;
  }
  return series_partition_cache_key(partition);
}

// Plans without reading records: it walks the reader's planned partitions, cuts each range to the
// bounds and notes the files. An empty plan gives an empty list, also when `single` is set.
Result<std::vector<SeriesPartitionData>> plan_series_partitions(const queries::Snapshot& snapshot,
                                                                const SeriesIdBounds& bounds,
                                                                bytes::ReadDirection direction,
                                                                bool single) {
  const StorageEngineSnapshot* source = storage_engine_source(snapshot);
  if (source == nullptr) return fail(SeriesObjectError::no_series_source().to_error());
  auto reader = SeriesRead::create(source->fork(), std::nullopt, bounds, direction);
  if (!reader)
    return fail(StoreError(StoreError::Kind::ReadSeries, reader.error().to_error()).to_error());
  std::vector<SeriesPartitionData> out;
  while (std::optional<PlannedSeriesPartition> planned = (*reader)->next_planned()) {
    // The reader was created with these same bounds, so each planned partition has to meet them; a
    // missing intersection is a broken invariant, hence the panic and not an error.
    std::optional<bytes::StreamRegionRange> range =
        series_partition_range(planned->range(), bounds);
    if (!range) panic("invalid partition range doesn't intersect the query");
    SeriesPartitionData data{*range, partition_files(*planned)};
    // With `single`, later partitions are folded into the first. The range grows to cover both, so
    // 10..20 and 30..40 become 10..40, gap included, and the files are appended. Taking min and
    // max makes this work in either read direction.
    if (single && !out.empty()) {
      SeriesPartitionData& merged = out.front();
      merged.range.start = std::min(merged.range.start, data.range.start);
      merged.range.end = std::max(merged.range.end, data.range.end);
      merged.files.insert(merged.files.end(), data.files.begin(), data.files.end());
      continue;
    }
    out.push_back(std::move(data));
  }
  OSKEL_TRY((*reader)->close());
  return out;
}

// Opens one planned partition again, possibly on another snapshot than the one it was planned
// from. The file limits hold the read to the files and extents in the plan, and the range is cut
// to the bounds of this select.
Result<std::unique_ptr<SeriesRead>> open_series_partition(const queries::Snapshot& snapshot,
                                                          const SeriesPartitionData& partition,
                                                          const SeriesIdBounds& bounds,
                                                          bytes::ReadDirection direction) {
  SeriesFileLimits limits;
  for (const SeriesPartitionFile& f : partition.files) {
    SeriesFileLimit limit{f.byte_limit, f.id_range};
    auto at =
        std::find_if(limits.begin(), limits.end(), [&](const auto& e) { return e.first == f.id; });
    // One limit per file id: when an id is listed twice, the later entry replaces the earlier one.
    if (at != limits.end()) {
      at->second = limit;
    } else {
      limits.emplace_back(f.id, limit);
    }
  }
  std::optional<bytes::StreamRegionRange> range = series_partition_range(partition.range, bounds);
  // Ranges that do not meet are an error here, unlike in planning, because the partition and the
  // bounds come from the caller. The message shows both ranges.
  if (!range) {
    const SeriesIdBounds own{KeyBound::included(partition.range.start),
                             KeyBound::excluded(partition.range.end)};
    return fail(
        SeriesObjectError::no_intersection(bounds_text(own), bounds_text(bounds)).to_error());
  }
  const StorageEngineSnapshot* source = storage_engine_source(snapshot);
  if (source == nullptr) return fail(SeriesObjectError::no_series_source().to_error());
  // An empty read uses no file, so it requires none.
  std::optional<SeriesFileLimits> files;
  // An intersection can exist and still be empty, with start equal to end; the limits are then not
  // passed on.
  if (range->start < range->end) files = std::move(limits);
  // The range is half-open, so its start is included and its end excluded.
  auto reader = SeriesRead::create(
      source->fork(), files,
      SeriesIdBounds{KeyBound::included(range->start), KeyBound::excluded(range->end)}, direction);
  if (!reader)
    return fail(StoreError(StoreError::Kind::ReadSeries, reader.error().to_error()).to_error());
  return std::move(*reader);
}

// ---- capability values -------------------------------------------------------------------------

namespace {

SeriesIdBounds series_bounds(const queries::IdBounds& b) {
  return SeriesIdBounds{key_bound(b.start), key_bound(b.end)};
}

// One object behind the handle answers three interfaces: the partition itself, the files a node
// must have, and the description used for cache keys and extent. The handles made from it are
// const, so the planned data does not change once shared.
struct SeriesSourcePartition final : queries::SourcePartition,
                                     queries::PartitionFiles,
                                     queries::DescribedPartition {
  explicit SeriesSourcePartition(SeriesPartitionData p) : partition(std::move(p)) {}

  // As a peer reports its files, so that a node whose copy lacks them, or has not yet caught up
  // with them, is never given the partition.
  std::vector<queries::FileRequirement> file_requirements() const override {
    return partition_file_requirements(series_partition_record(partition));
  }

  // Each file with the ids kept from it and the bytes read of it: new bytes in a buffer, or a
  // span replaced or truncated, give another key. A file listed without a byte length is read to
  // whatever end it has, so such a partition has no key.
  std::optional<queries::RowsetCacheKeySource> rowset_cache_key_source() const override {
    // Built from the same range and limits as series_partition_cache_key, but as separate entries.
    // It does not ask whether the range is settled.
    queries::RowsetCacheKeySource out;
    out.start = partition.range.start;
    out.end = partition.range.end;
    for (const SeriesPartitionFile& f : partition.files) {
      if (!f.byte_limit) return std::nullopt;
      queries::RowsetCacheKeyEntry entry;
      entry.id = f.id;
      if (f.id_range) entry.id_range = queries::RowsetCacheKeyEntry::IdRange{f.id_range->start,
                                                                             f.id_range->end};
      entry.byte_range = queries::RowsetCacheKeyEntry::ByteRange{0, *f.byte_limit};
      out.entries.push_back(entry);
    }
    return out;
  }

  SeriesPartitionData partition;
  queries::PartitionExtent extent() const override {
    // The third value is the number of file entries, not a size in bytes.
    return {partition.range.start, partition.range.end, partition.files.size()};
  }
};

}  // namespace

queries::PartitionHandle series_partition_handle(SeriesPartitionData partition) {
  return std::make_shared<const SeriesSourcePartition>(std::move(partition));
}

// Returns null for a handle of another type. The pointer leads into the object the handle keeps
// alive, so it must not outlast the last copy of that handle.
const SeriesPartitionData* series_partition_of(const queries::PartitionHandle& partition) {
  const auto* own = dynamic_cast<const SeriesSourcePartition*>(partition.get());
  return own == nullptr ? nullptr : &own->partition;
}

// Each file carries at most one limit here: its id range if it has one, otherwise the bytes from 0
// to its byte limit. A file with neither is listed by id alone.
StreamPartition series_partition_record(const SeriesPartitionData& partition) {
  StreamPartition out;
  out.range = IdRange{partition.range.start, partition.range.end};
  out.files.reserve(partition.files.size());
  for (const SeriesPartitionFile& f : partition.files) {
    PartitionFile file;
    file.id = f.id;
    if (f.id_range) {
      file.id_range = IdRange{f.id_range->start, f.id_range->end};
    } else if (f.byte_limit) {
      file.byte_range = ByteRange{0, *f.byte_limit};
    }
    out.files.push_back(file);
  }
  return out;
}

// Accepts a handle made in this process as well as one that came as a stream record, and gives a
// copy in both cases, so the result does not depend on the handle's lifetime. A handle of any
// other type is a programming error and panics.
Result<SeriesPartitionData> series_partition_data(const queries::PartitionHandle& partition) {
  if (const SeriesPartitionData* own = series_partition_of(partition)) return *own;
  // A partition sent by the leader arrives as the record every partition travels as: its range
  // and its files, each with the bytes read of it from the start and the ids kept from it.
  const auto* sent = dynamic_cast<const StreamSourcePartition*>(partition.get());
  if (sent == nullptr) panic("the partition is not one of the metric series");
  SeriesPartitionData out;
  out.range = bytes::StreamRegionRange{sent->partition.range.start, sent->partition.range.end};
  out.files.reserve(sent->partition.files.size());
  for (const PartitionFile& f : sent->partition.files) {
    SeriesPartitionFile file;
    file.id = f.id;
    if (f.byte_range) {
      // A series file keeps just a byte limit, counted from its beginning. The range 0..4096
      // becomes the limit 4096, while 100..4096 cannot be expressed and is refused.
      if (f.byte_range->start != 0) return fail(SeriesObjectError::byte_range_start().to_error());
      file.byte_limit = f.byte_range->end;
    }
    if (f.id_range) file.id_range = bytes::StreamRegionRange{f.id_range->start, f.id_range->end};
    out.files.push_back(file);
  }
  return out;
}

namespace {

// Holds no state of its own: planning and selecting both work from the snapshot passed in, so one
// object can serve any number of partitions.
class SeriesPartitionSelect final : public queries::QueryPartitionSelect {
 public:
  Result<std::vector<queries::PartitionHandle>> partitions(
      const queries::Snapshot& snapshot, const queries::PartitionRequest& request) const override {
    // Windowing asks for one partition as `single` does: the series ignores the window.
    std::vector<SeriesPartitionData> planned = OSKEL_TRY(plan_series_partitions(
        snapshot, series_bounds(request.bounds),
        request.backwards ? bytes::ReadDirection::Backwards : bytes::ReadDirection::Forwards,
        request.single || request.windowed));
    std::vector<queries::PartitionHandle> out;
    for (SeriesPartitionData& p : planned)
      out.push_back(std::make_shared<const SeriesSourcePartition>(std::move(p)));
    return out;
  }
  Result<std::unique_ptr<value::RowStream>> select_partition(
      const queries::Snapshot& snapshot, const queries::PartitionHandle& partition,
      const runtime::TaskDescriptor& task, const queries::QueryRuntime& runtime,
      std::deque<Block> blocks, queries::SelectRequest request) const override {
    // Kept as a named copy because it is used twice, for opening the reader and for the cache key
    // at the end.
    const SeriesPartitionData own = OSKEL_TRY(series_partition_data(partition));
    auto reader = OSKEL_TRY(open_series_partition(
        snapshot, own, series_bounds(request.bounds),
        request.direction == queries::ScanDirection::Backwards ? bytes::ReadDirection::Backwards
                                                               : bytes::ReadDirection::Forwards));
    return link_series_read(std::move(reader), task, runtime, std::move(blocks), std::move(request),
                            settled_series_partition_key(own, runtime.now));
  }
};

// The unpartitioned read. It goes to the store directly instead of a snapshot, ignores the
// partition keys and passes no cache key, so its answer is linked without one.
class SeriesSelect final : public queries::QuerySelectConversion {
 public:
  explicit SeriesSelect(std::shared_ptr<bytes::Store> store) : store_(std::move(store)) {}
  Result<std::unique_ptr<value::RowStream>> convert(std::optional<queries::PartitionKeys>,
                                                    const runtime::TaskDescriptor& task,
                                                    const queries::QueryRuntime& runtime,
                                                    std::deque<Block> blocks,
                                                    queries::SelectRequest request) override {
    mark_converted();
    // Moves the store out of the object, so each conversion object serves a single convert call;
    // SeriesObject::provide makes a new one per request.
    std::shared_ptr<bytes::Store> store = std::move(store_);
    const SeriesIdBounds bounds{key_bound(request.bounds.start), key_bound(request.bounds.end)};
    const bytes::ReadDirection direction = request.direction == queries::ScanDirection::Backwards
                                               ? bytes::ReadDirection::Backwards
                                               : bytes::ReadDirection::Forwards;
    auto reader = OSKEL_TRY(open_series_reader(*store, bounds, direction));
    return link_series_read(std::move(reader), task, runtime, std::move(blocks),
                            std::move(request));
  }

 private:
  // Empty once convert has run.
  std::shared_ptr<bytes::Store> store_;
};

}  // namespace

// ---- the object --------------------------------------------------------------------------------

runtime::TypeIdentity SeriesObject::type_id() const { return runtime::type_identity(kTypeName); }

// Registers metadata flags and then factories for the operations. Each factory builds a new object
// when called, and those that need the store get it from this object's store_.
void SeriesObject::provide(runtime::CapabilityRequest& request) const {
  runtime::provide_id_range_aware_reader_metadata(request);
  runtime::provide_partition_aware_metadata(request);
  runtime::provide_raw_json_aware_metadata(request);
  // A column span hands on only the records at which a projected expression has a value.
  runtime::provide_projected_rows_only_metadata(request);
  request.provide<runtime::WriteJsonRecordsCapability>([&] {
    return std::unique_ptr<runtime::WriteJsonRecordsOperations>(
        std::make_unique<bytes::StreamWriteCapability>(
            store_->kernel_handle(), nullptr, current_event_id(), bytes::StoreFeature::Series));
  });
  request.provide<runtime::SelectCapability>([&] {
    // The select object receives the store as a shared pointer, because convert takes it over and
    // must not empty the one held here.
    return std::unique_ptr<runtime::SelectConversion>(std::make_unique<SeriesSelect>(store_));
  });
  // Captures nothing, since a partitioned select reads from the snapshot of its query and not from
  // this object's store.
  request.provide<runtime::PartitionSelectCapability>([] {
    return std::unique_ptr<runtime::PartitionSelectOperations>(
        std::make_unique<SeriesPartitionSelect>());
  });
  request.provide<runtime::CloseCapability>([&] {
    return std::unique_ptr<runtime::CloseOperations>(
        std::make_unique<StoreCloseOperations>(store_));
  });
}

// The object is const behind its handle; what changes through it changes in the shared store.
runtime::ObjectHandle make_series(std::shared_ptr<bytes::Store> store) {
  return std::make_shared<const SeriesObject>(std::move(store));
}

}  // namespace oskel::tables
