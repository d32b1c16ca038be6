/*
 * Serves searches and series reads from one column span. The dimension side resolves selectors to
 * columns, turns a condition and id range into a row mask, and feeds grouped last values to a row
 * function. The partition side owns the span handle and optional transaction, builds the dimension
 * side on demand, and releases both on close. Corruption errors met while inspecting columns put
 * the span in quarantine. The series reader hands its partitions out one by one until they run out
 * or it is closed.
 */
#include "oskel/columns/read/span/column_span_partition.h"

#include <utility>

#include "oskel/bytes/store/kernel/live_set/corruption.h"
#include "oskel/bytes/store/kernel/live_set/quarantine.h"
#include "oskel/bytes/store/series/series_read_error.h"
#include "oskel/columns/aggregate/columnar_aggregation.h"
#include "oskel/columns/encodings/encoded_operations.h"
#include "oskel/columns/eval/compiled_column_expression.h"
#include "oskel/columns/read/chunk/chunk_reader.h"
#include "oskel/columns/read/chunk/logical_column_source.h"
#include "oskel/columns/read/descriptor/descriptor_reader.h"
#include "oskel/columns/read/stream/stream_cursor.h"
#include "oskel/columns/restrict/processing.h"

namespace oskel::columns {

using value::Value;
using V = ColumnDescriptor::Variant;

namespace {

bool distinct_kind(const ColumnDescriptor& d) {
  return d.variant() == V::DictionaryString || d.variant() == V::DictionaryAny ||
         d.variant() == V::Split;
}

class SpanDimensionColumn final : public DimensionColumn {
 public:
  // The column is held through shared ownership, but the context is only borrowed and must outlive
  // this object.
  SpanDimensionColumn(SharedLogicalColumn column, ColumnSpanReadContext& context)
      : column_(std::move(column)), context_(&context) {}

  // Only an unmerged column can answer true, because the choice depends on the variant of its one
  // descriptor.
  bool has_dictionary_distinct() const override {
    if (const LogicalColumn::Single* s = column_->single()) return distinct_kind(s->descriptor);
    return false;
  }
  Result<std::unique_ptr<DictionaryDistinctValues>> dictionary_distinct(
      const RowMask& mask) override {
    LogicalDistinct d = OSKEL_TRY(distinct_encoded_column(mask, *column_, context_->span()));
    return std::unique_ptr<DictionaryDistinctValues>(
        std::make_unique<LogicalDistinctValues>(std::move(d)));
  }
  Result<BoxedRunSource> open_run_source(const RowMask& mask) override {
    return open_logical_column_source(*column_, *context_, mask);
  }
  bool supports_encoded_any() const override { return true; }
  Result<std::optional<Value>> reduce_encoded_any(const RowMask& mask) override {
    ReductionValue r = OSKEL_TRY(
        reduce_encoded_column(mask, ReductionOperation::AnyDefined, *column_, context_->span()));
    return std::move(r.value);
  }

 private:
  SharedLogicalColumn column_;
  ColumnSpanReadContext* context_;
};

// Hands each group row on to the search's row function, which answers whether to go on; a row
// without any value (no key value and no last value) is skipped.
class GroupRowConsumer {
 public:
  explicit GroupRowConsumer(const DimensionSpan::GroupRow& row) : row_(&row) {}
  // A row of {absent, 5} is passed on. A row of {absent, absent} returns Continue, so skipping it
  // doesn't end the aggregation.
  Result<RowAnswer> consume(std::span<const Value> row) {
    bool any = false;
    for (const Value& v : row) any = any || v.is_present();
    if (!any) return RowAnswer::Continue;
    const bool go_on = OSKEL_TRY((*row_)(row));
    return go_on ? RowAnswer::Continue : RowAnswer::Stop;
  }

 private:
  const DimensionSpan::GroupRow* row_;
};

}  // namespace

// --- ColumnSpanDimensions ----------------------------------------------------------------------

Result<RowMask> ColumnSpanDimensions::compute_restriction(runtime::TaskExecutionContext& task,
                                                          const expr::Expression* condition,
                                                          const std::optional<QueryRange>& range) {
  // The restriction takes over its expression while the caller's is only borrowed, hence the copy.
  // A null condition leaves it empty, so only the id bounds restrict.
  std::optional<expr::Expression> copy;
  if (condition) copy = *condition;
  IdBound start = IdBound::unbounded();
  IdBound end = IdBound::unbounded();
  if (range) {
    // The range is half-open: 10 to 20 admits ids 10 through 19.
    start = IdBound::included(range->start);
    end = IdBound::excluded(range->end);
  }
  return columns::compute_restriction(task, context_, std::move(copy), start, end);
}

Result<std::unique_ptr<DimensionColumn>> ColumnSpanDimensions::resolve_logical_column(
    const ColumnSelector& selector) {
  SharedLogicalColumn column = OSKEL_TRY(context_.resolve_logical_column(selector));
  // A missing column is a success holding a null pointer, not an error, so callers must test the
  // pointer.
  if (column->missing()) return std::unique_ptr<DimensionColumn>();
  return std::unique_ptr<DimensionColumn>(
      std::make_unique<SpanDimensionColumn>(std::move(column), context_));
}

Result<void> ColumnSpanDimensions::aggregate_last(runtime::TaskExecutionContext& task,
                                                  std::span<const expr::Expression> keys,
                                                  const expr::Expression& last_of,
                                                  const RowMask& mask, const GroupRow& row) {
  std::vector<ColumnReduction> reductions;
  reductions.push_back({{last_of}, ColumnReductionOperation::Last});
  GroupRowConsumer consumer(row);
  return compute_aggregation(task, context_,
                             std::vector<expr::Expression>(keys.begin(), keys.end()),
                             std::move(reductions), mask, consumer);
}

// --- ColumnOrientedSeriesPartition ---------------------------------------------------------------

ColumnOrientedSeriesPartition::ColumnOrientedSeriesPartition(
    bytes::ColumnSpanModel file, u128 data_start, u128 data_end, bytes::ColumnSpanHandle reader,
    u128 effective_start, u128 effective_end,
    std::optional<bytes::KernelReadTransaction> transaction)
    : file_(std::move(file)),
      data_start_(data_start),
      data_end_(data_end),
      reader_(std::move(reader)),
      effective_start_(effective_start),
      effective_end_(effective_end),
      transaction_(std::move(transaction)) {
  // The parameter has already been moved from, so the member is read. The kernel is what
  // quarantining needs later.
  if (transaction_) kernel_ = transaction_->kernel();
}

ColumnOrientedSeriesPartition::~ColumnOrientedSeriesPartition() {
  // Dropped open: closed first; a partition closed before is not closed again.
  if (!closed_) (void)close_partition();
}

// Data 100 to 200 lies within an effective range of 50 to 200, since equal ends count as inside,
// but not within 150 to 300.
bool ColumnOrientedSeriesPartition::span_range_within_query() const {
  return data_start_ >= effective_start_ && data_end_ <= effective_end_;
}

std::pair<IdBound, IdBound> ColumnOrientedSeriesPartition::restriction_bounds() const {
  // When the whole span lies inside the query, no row can fall outside it, so no id bounds are
  // needed.
  if (span_range_within_query()) return {IdBound::unbounded(), IdBound::unbounded()};
  return {IdBound::included(effective_start_), IdBound::excluded(effective_end_)};
}

// Built on first use and owned by the partition: the pointer is null once closed, and one obtained
// earlier dangles after close_partition().
DimensionSpan* ColumnOrientedSeriesPartition::reader() {
  if (!reader_) return nullptr;
  if (!dimensions_) dimensions_ = std::make_unique<ColumnSpanDimensions>(*reader_);
  return dimensions_.get();
}

Error ColumnOrientedSeriesPartition::read_failure(Error failure) {
  // The corruption test must come before the wrapping, which moves the error away. Other failures
  // are wrapped the same way but leave the span out of quarantine.
  if (bytes::is_corruption_error(failure)) quarantine_column_span(kernel_, file_);
  return bytes::SeriesReadError::wrapping(bytes::SeriesReadError::Kind::Eval, std::move(failure))
      .to_error();
}

Result<ReadOutcome> ColumnOrientedSeriesPartition::inspect_columns(
    runtime::TaskExecutionContext& task, const ColumnVisitor& visit) {
  // A closed partition has no reader, and reports NotRead instead of an error.
  if (!reader_) return ReadOutcome::NotRead;
  bool stopped = false;
  auto walked = bytes::run_column_walk(bytes::ColumnSpanReader::walk_all_columns(*reader_, 0),
                                       [&](bytes::ColumnWalkItem& item) -> Result<bool> {
                                         OSKEL_TRY(task.check_budget());
                                         // Returning true skips an item without a reader, or one
                                         // whose path has no system prefix, and lets the walk go
                                         // on.
                                         if (!item.reader) return true;
                                         std::optional<ColumnPathBuf> path =
                                             ColumnPathBuf::system_prefix(item.path);
                                         if (!path) return true;
                                         const bool go_on = OSKEL_TRY(visit(*path, *item.reader));
                                         if (!go_on) stopped = true;
                                         return go_on;
                                       });
  if (!walked) return fail(read_failure(std::move(walked).error().to_error()));
  return stopped ? ReadOutcome::Stopped : ReadOutcome::NotStopped;
}

Result<void> ColumnOrientedSeriesPartition::close_partition() {
  if (closed_) return fail(bytes::SeriesReadError::already_complete().to_error());
  // Set before anything is released, so a second close fails and the destructor does nothing more.
  // The dimensions were built from the reader and go first; the transaction completes last.
  closed_ = true;
  dimensions_.reset();
  reader_.reset();
  if (transaction_) transaction_->complete();
  return {};
}

// --- series reads over column spans ----------------------------------------------------------

void quarantine_column_span(const std::shared_ptr<bytes::Kernel>& kernel,
                            const bytes::ColumnSpanModel& file) {
  // Without a kernel or a live set there is nowhere to record the span, and the call does nothing.
  bytes::LiveSet* live = kernel ? kernel->live_set() : nullptr;
  if (live) bytes::Quarantine::add_column_span(*live, file);
}

ColumnSpanSeriesPartition::ColumnSpanSeriesPartition(
    std::unique_ptr<ColumnOrientedSeriesPartition> partition)
    : partition_(std::move(partition)), file_(partition_->file()), kernel_(partition_->kernel()) {}

void ColumnSpanSeriesPartition::quarantine() { quarantine_column_span(kernel_, file_); }

Result<std::unique_ptr<SeriesPartition>> ColumnSpanSeriesReader::next_partition() {
  // Both exhaustion and a closed reader give a null partition without an error.
  if (closed_ || next_ == parts_.size()) return std::unique_ptr<SeriesPartition>();
  return std::unique_ptr<SeriesPartition>(
      std::make_unique<ColumnSpanSeriesPartition>(std::move(parts_[next_++])));
}

Result<void> ColumnSpanSeriesReader::close() {
  if (closed_) return fail(bytes::SeriesReadError::already_complete().to_error());
  closed_ = true;
  // Destroys the partitions not yet handed out, and their destructors close them. Those already
  // handed out belong to their receivers and stay open.
  parts_.clear();
  return {};
}

}  // namespace oskel::columns
