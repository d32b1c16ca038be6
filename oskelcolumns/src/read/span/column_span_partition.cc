#include "oskel/columns/read/span/column_span_partition.h"

#include <utility>

#include "oskel/bytes/store/kernel/live_set/corruption.h"
#include "oskel/bytes/store/kernel/live_set/quarantine.h"
#include "oskel/bytes/store/series/series_read_error.h"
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

// The distinct values of a logical column: a single column's, or a merged column's primary values
// and then its one secondary's values, each wrapped in one-member objects along the secondary's
// path below the merged one.
class LogicalDistinctValues final : public DictionaryDistinctValues {
 public:
  explicit LogicalDistinctValues(LogicalDistinct d) : d_(std::move(d)) {}
  std::optional<Value> next() override {
    if (d_.exact) {
      if (std::optional<Value> v = d_.exact->next()) return v;
      d_.exact.reset();
    }
    if (!d_.nested) return std::nullopt;
    std::optional<Value> v = d_.nested->next();
    if (!v || !d_.nested_path) return v;
    Value wrapped = std::move(*v).into_owned_tree();
    for (auto it = d_.nested_path->rbegin(); it != d_.nested_path->rend(); ++it) {
      std::vector<value::Member> one;
      one.emplace_back(value::ShortStr::owned(*it), Value::text_needs_escape(*it),
                       std::move(wrapped));
      wrapped = Value::object(std::move(one));
    }
    return wrapped;
  }

 private:
  LogicalDistinct d_;
};

bool distinct_kind(const ColumnDescriptor& d) {
  return d.variant() == V::DictionaryString || d.variant() == V::DictionaryAny ||
         d.variant() == V::Split;
}

class SpanDimensionColumn final : public DimensionColumn {
 public:
  SpanDimensionColumn(SharedLogicalColumn column, ColumnSpanReadContext& context)
      : column_(std::move(column)), context_(&context) {}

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

// Groups of key values, each with the last defined value of one expression, in first-seen order.
class LastByKeyConsumer {
 public:
  explicit LastByKeyConsumer(std::size_t keys, runtime::TaskExecutionContext& task)
      : keys_(keys), task_(&task) {}
  Result<RowAnswer> consume(std::span<const Value> row) {
    OSKEL_TRY(task_->check_budget());
    bool any = false;
    for (const Value& v : row) any = any || v.is_present();
    if (!any) return RowAnswer::Continue;
    const std::span<const Value> key = row.first(keys_);
    std::uint64_t h = 0x9E3779B97F4A7C15ull;
    for (const Value& v : key) h = (h ^ (v.is_present() ? v.hash() : 0xABCDu)) * 0x100000001B3ull;
    std::vector<std::size_t>& slots = index_[h];
    Group* group = nullptr;
    for (std::size_t s : slots) {
      if (same_key(groups_[s].key, key)) {
        group = &groups_[s];
        break;
      }
    }
    if (!group) {
      slots.push_back(groups_.size());
      Group g;
      for (const Value& v : key)
        g.key.push_back(v.is_present() ? v.clone().into_owned_tree() : Value::absent());
      g.last = Value::absent();
      groups_.push_back(std::move(g));
      group = &groups_.back();
    }
    const Value& last = row[keys_];
    if (last.is_present()) group->last = last.clone().into_owned_tree();
    return RowAnswer::Continue;
  }

  struct Group {
    std::vector<Value> key;
    Value last;
  };
  std::vector<Group>& groups() { return groups_; }

 private:
  static bool same_key(const std::vector<Value>& a, std::span<const Value> b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].is_present() != b[i].is_present()) return false;
      if (a[i].is_present() && !Value::eq(a[i], b[i])) return false;
    }
    return true;
  }
  std::size_t keys_;
  runtime::TaskExecutionContext* task_;
  std::vector<Group> groups_;
  boost::unordered_flat_map<std::uint64_t, std::vector<std::size_t>> index_;
};

}  // namespace

// --- ColumnSpanDimensions ----------------------------------------------------------------------

Result<RowMask> ColumnSpanDimensions::compute_restriction(runtime::TaskExecutionContext& task,
                                                          const expr::Expression* condition,
                                                          const std::optional<QueryRange>& range) {
  std::optional<expr::Expression> copy;
  if (condition) copy = *condition;
  IdBound start = IdBound::unbounded();
  IdBound end = IdBound::unbounded();
  if (range) {
    start = IdBound::included(range->start);
    end = IdBound::excluded(range->end);
  }
  return columns::compute_restriction(task, context_, std::move(copy), start, end);
}

Result<std::unique_ptr<DimensionColumn>> ColumnSpanDimensions::resolve_logical_column(
    const ColumnSelector& selector) {
  SharedLogicalColumn column = OSKEL_TRY(context_.resolve_logical_column(selector));
  if (column->missing()) return std::unique_ptr<DimensionColumn>();
  return std::unique_ptr<DimensionColumn>(
      std::make_unique<SpanDimensionColumn>(std::move(column), context_));
}

Result<void> ColumnSpanDimensions::aggregate_last(runtime::TaskExecutionContext& task,
                                                  std::span<const expr::Expression> keys,
                                                  const expr::Expression& last_of,
                                                  const RowMask& mask, const GroupRow& row) {
  std::vector<CompiledColumnExpression> compiled;
  compiled.reserve(keys.size() + 1);
  for (const expr::Expression& k : keys)
    compiled.push_back(OSKEL_TRY(compile_projection_expression(k)));
  compiled.push_back(OSKEL_TRY(compile_projection_expression(last_of)));
  LastByKeyConsumer groups(keys.size(), task);
  OSKEL_TRY(read_chunk_rows(task, std::span<const CompiledColumnExpression>(compiled), mask, groups,
                            [&](const CompiledColumnExpression& e, const RowMask& m) {
                              return open_column_expression(e, std::nullopt, context_, m);
                            }));
  std::vector<Value> out;
  for (LastByKeyConsumer::Group& g : groups.groups()) {
    out.clear();
    for (Value& v : g.key) out.push_back(std::move(v));
    out.push_back(std::move(g.last));
    if (!OSKEL_TRY(row(out))) break;
  }
  return {};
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
  if (transaction_) kernel_ = transaction_->kernel();
}

ColumnOrientedSeriesPartition::~ColumnOrientedSeriesPartition() {
  // Dropped open: closed first; a partition closed before is not closed again.
  if (!closed_) (void)close_partition();
}

bool ColumnOrientedSeriesPartition::span_range_within_query() const {
  return data_start_ >= effective_start_ && data_end_ <= effective_end_;
}

std::pair<IdBound, IdBound> ColumnOrientedSeriesPartition::restriction_bounds() const {
  if (span_range_within_query()) return {IdBound::unbounded(), IdBound::unbounded()};
  return {IdBound::included(effective_start_), IdBound::excluded(effective_end_)};
}

DimensionSpan* ColumnOrientedSeriesPartition::reader() {
  if (!reader_) return nullptr;
  if (!dimensions_) dimensions_ = std::make_unique<ColumnSpanDimensions>(*reader_);
  return dimensions_.get();
}

Error ColumnOrientedSeriesPartition::read_failure(Error failure) {
  if (bytes::is_corruption_error(failure)) quarantine_column_span(kernel_, file_);
  return bytes::SeriesReadError::wrapping(bytes::SeriesReadError::Kind::Eval, std::move(failure))
      .to_error();
}

Result<ReadOutcome> ColumnOrientedSeriesPartition::inspect_columns(
    runtime::TaskExecutionContext& task, const ColumnVisitor& visit) {
  if (!reader_) return ReadOutcome::NotRead;
  bool stopped = false;
  auto walked = bytes::run_column_walk(bytes::ColumnSpanReader::walk_all_columns(*reader_, 0),
                                       [&](bytes::ColumnWalkItem& item) -> Result<bool> {
                                         OSKEL_TRY(task.check_budget());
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
  closed_ = true;
  dimensions_.reset();
  reader_.reset();
  if (transaction_) transaction_->complete();
  return {};
}

// --- series reads over column spans ----------------------------------------------------------

void quarantine_column_span(const std::shared_ptr<bytes::Kernel>& kernel,
                            const bytes::ColumnSpanModel& file) {
  bytes::LiveSet* live = kernel ? kernel->live_set() : nullptr;
  if (live) bytes::Quarantine::add_column_span(*live, file);
}

ColumnSpanSeriesPartition::ColumnSpanSeriesPartition(
    std::unique_ptr<ColumnOrientedSeriesPartition> partition)
    : partition_(std::move(partition)), file_(partition_->file()), kernel_(partition_->kernel()) {}

void ColumnSpanSeriesPartition::quarantine() { quarantine_column_span(kernel_, file_); }

Result<std::unique_ptr<SeriesPartition>> ColumnSpanSeriesReader::next_partition() {
  if (closed_ || next_ == parts_.size()) return std::unique_ptr<SeriesPartition>();
  return std::unique_ptr<SeriesPartition>(
      std::make_unique<ColumnSpanSeriesPartition>(std::move(parts_[next_++])));
}

Result<void> ColumnSpanSeriesReader::close() {
  if (closed_) return fail(bytes::SeriesReadError::already_complete().to_error());
  closed_ = true;
  parts_.clear();
  return {};
}

}  // namespace oskel::columns
