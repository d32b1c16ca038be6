/*
 * Runs a search over the partitions of a series reader, in a single pass that one step completes.
 * The base class owns the order of work: fetch a partition, check the budget, search it as a
 * column span or as ingest buffers, close what was opened, and close the reader last. The derived
 * streams supply just the two searches, for dimension names, dimension values and metric
 * definitions. One sink serves all partitions, so the row limit and the stop signal hold across
 * them.
 */
#include "oskel/columns/read/search/series_search_stream.h"

#include <algorithm>
#include <string>
#include <utility>

#include "oskel/bytes/store/kernel/live_set/corruption.h"
#include "oskel/bytes/store/series/series_read_error.h"
#include "oskel/columns/read/dimension/dimension_name_scan.h"
#include "oskel/std/panic.h"

namespace oskel::columns {

SeriesSearchStream::SeriesSearchStream(SeriesSearchArguments arguments)
    : reader_(std::move(arguments.reader)),
      task_(std::move(arguments.task)),
      condition_(std::move(arguments.condition)),
      limit_(arguments.limit),
      services_(std::move(arguments.services)) {}

Result<value::StreamStep> SeriesSearchStream::run_step(value::RowSink& sink) {
  if (!done_) OSKEL_TRY(search(sink));
  return value::StreamStep::Finished;
}

Result<void> SeriesSearchStream::run_to_completion(value::RowSink& sink) {
  if (done_) return {};
  return search(sink);
}

Result<void> SeriesSearchStream::search(value::RowSink& rows) {
  // Set before the work starts, so that after a failure another call does not search again through
  // a reader already closed.
  done_ = true;
  SearchRowSink sink(limit_, rows);
  Result<void> searched = search_partitions(sink);
  // The reader is closed last on every path, and its failure replaces the search's outcome.
  Result<void> closed = reader_->close();
  if (!closed) return closed;
  return searched;
}

Result<void> SeriesSearchStream::search_partitions(SearchRowSink& sink) {
  for (;;) {
    std::unique_ptr<SeriesPartition> partition = OSKEL_TRY(reader_->next_partition());
    if (!partition) return {};
    if (partition->kind() == SeriesPartition::Kind::ColumnSpan) {
      OSKEL_TRY(search_span_partition(*partition, sink));
    } else {
      OSKEL_TRY(search_buffer_partition(*partition, sink));
    }
    // Checked after the partition was closed by its search, so a reached limit ends the loop
    // without fetching another one.
    if (sink.stopped()) return {};
  }
}

Result<void> SeriesSearchStream::search_span_partition(SeriesPartition& partition,
                                                       SearchRowSink& sink) {
  // The budget is checked before the source is taken, so a failure here leaves no source to close.
  OSKEL_TRY(task_->check_budget());
  std::unique_ptr<ColumnSpanSource> source = partition.take_span_source();
  if (!source) panic("reading uninitialized cell");
  std::optional<QueryRange> range;
  // The range stays empty when the source lies wholly within the query, which spares the searches
  // a needless restriction by time.
  if (!source->range_within_query()) range = source->query_range();
  Result<void> searched;
  // Without a reader there is nothing to search; the outcome stays a success and the source is
  // still closed.
  if (DimensionSpan* span = source->reader()) {
    searched = search_span(*span, range, sink);
    if (!searched) {
      // The kind of error has to be tested before the next statement moves it into the wrapper.
      // Only corruption quarantines the partition; an exhausted budget, for one, does not.
      if (bytes::is_corruption_error(searched.error())) partition.quarantine();
      searched = fail(bytes::SeriesReadError::wrapping(bytes::SeriesReadError::Kind::Eval,
                                                       std::move(searched).error())
                          .to_error());
    }
  }
  // The source is closed in either case; after a failed search its close failure is dropped.
  Result<void> closed = source->close();
  if (!searched) return searched;
  return closed;
}

Result<void> SeriesSearchStream::search_buffer_partition(SeriesPartition& partition,
                                                         SearchRowSink& sink) {
  OSKEL_TRY(task_->check_budget());
  Result<void> searched = search_buffers(partition, sink);
  // The tick reader is closed after a failed search too, but here the search's own error takes
  // precedence, unlike at the closing of the series reader.
  Result<void> closed = partition.close_tick_reader();
  if (!searched) return searched;
  return closed;
}

// ---- the three searches -------------------------------------------------------------------------

Result<void> DimensionSearchStream::search_span(DimensionSpan& span,
                                                const std::optional<QueryRange>& range,
                                                SearchRowSink& sink) {
  return search_span_dimension_names(task(), span, range, condition(), sink);
}

Result<void> DimensionSearchStream::search_buffers(SeriesPartition& partition,
                                                   SearchRowSink& sink) {
  return services().search_buffer_dimension_names(task(), partition, condition(), sink);
}

namespace {

// Passes a span's dimension values on to the search's sink except objects: an object is a
// branch of the records, not a value of the dimension (as the ingest-buffer search has it).
class NonObjectValues final : public value::RowSink {
 public:
  explicit NonObjectValues(SearchRowSink& out) : out_(out) {}
  Result<value::RowAnswer> push_row(std::span<const value::Value> row) override {
    // Skipped rows never reach out_, so they do not count towards its limit.
    if (row.empty() || row[0].is_object()) return value::RowAnswer::Continue;
    OSKEL_TRY(out_.deliver(row[0]));
    return out_.stopped() ? value::RowAnswer::Stop : value::RowAnswer::Continue;
  }
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    // An encoded row cannot be tested for being an object here, so it is refused rather than
    // passed on unfiltered.
    return fail(DimensionScanError::frames_delivered().to_error());
  }

 private:
  SearchRowSink& out_;
};

}  // namespace

Result<void> DimensionValueSearchStream::search_span(DimensionSpan& span,
                                                     const std::optional<QueryRange>& range,
                                                     SearchRowSink& sink) {
  SeriesSearchServices& s = services();
  NonObjectValues values(sink);
  // The scan gets a sink with the largest possible limit, because the real one must count only
  // what is left after objects are dropped. With a limit of 2 and the values object, 5, 7, both
  // numbers are delivered; a limit applied before the filter would end at 5. The real sink's stop
  // still reaches the scan through the answer of push_row.
  SearchRowSink unlimited(~std::uint64_t{0}, values);
  return scan_dimension_values(
      task(), span, range, accessor_,
      [&](const expr::Expression& accessor) { return s.accessor_to_column_selector(accessor); },
      condition(), unlimited);
}

Result<void> DimensionValueSearchStream::search_buffers(SeriesPartition& partition,
                                                        SearchRowSink& sink) {
  return services().search_buffer_dimension_values(task(), partition, condition(), accessor_, sink);
}

Result<void> DefinitionSearchStream::search_span(DimensionSpan& span,
                                                 const std::optional<QueryRange>& range,
                                                 SearchRowSink& sink) {
  const RowMask mask = OSKEL_TRY(span.compute_restriction(task(), condition(), range));
  // If the condition and range select no rows, the definition names need not be collected at all.
  if (mask.selects_none()) return {};
  std::vector<std::string> names;
  OSKEL_TRY(collect_definition_name_texts(span.handle(), task(), names));
  // Byte order: a name sorts before its extensions.
  std::sort(names.begin(), names.end());
  SeriesSearchServices& s = services();
  for (const std::string& name : names) {
    RowMask selected = mask;
    if (definition_predicate_) {
      const expr::Expression test =
          OSKEL_TRY(s.definition_condition_block(*definition_predicate_, name));
      // No range is passed, since the intersection with `mask` brings in both the range and the
      // search condition: matching rows 2, 5, 7 and a mask of 1, 2, 5 leave 2 and 5.
      const RowMask matching = OSKEL_TRY(span.compute_restriction(task(), &test, std::nullopt));
      selected = RowMask::intersect(matching, mask);
    }
    if (selected.selects_none()) continue;
    std::vector<expr::Expression> keys;
    keys.reserve(groups_.size() + 2);
    // The order of the keys fixes the order of the result columns: kind and unit, then the
    // requested groups.
    keys.push_back(s.definition_condition_leaf(name, "kind"));
    keys.push_back(s.definition_condition_leaf(name, "unit"));
    for (const expr::Expression& g : groups_) keys.push_back(g);
    const expr::Expression description = s.definition_condition_leaf(name, "description");
    // A result row leads with the definition's name, as the ingest-buffer search writes it.
    std::vector<value::Value> named;
    OSKEL_TRY(span.aggregate_last(task(), keys, description, selected,
                                  [&](std::span<const value::Value> row) -> Result<bool> {
                                    // One vector is refilled for each row and holds views of the
                                    // name and of the row, so its contents are good only during
                                    // the delivery below.
                                    named.clear();
                                    named.push_back(value::Value::str_view(name, false));
                                    for (const value::Value& v : row) named.push_back(v.view());
                                    OSKEL_TRY(sink.deliver_row(named));
                                    // A false answer ends the aggregation for this name only; the
                                    // check after it ends the loop over the names.
                                    return !sink.stopped();
                                  }));
    if (sink.stopped()) break;
  }
  return {};
}

Result<void> DefinitionSearchStream::search_buffers(SeriesPartition& partition,
                                                    SearchRowSink& sink) {
  // Planned once, at the first ingest-buffer partition; later ones share the plan.
  if (!plan_) {
    // A null pointer stands for an absent definition predicate. If planning fails, plan_ stays
    // unset, and a search that meets only column spans never plans.
    plan_ = OSKEL_TRY(services().plan_definition_search(
        condition(), groups_, definition_predicate_ ? &*definition_predicate_ : nullptr));
  }
  return services().search_buffer_definitions(task(), partition, condition(), *plan_, sink);
}

}  // namespace oskel::columns
