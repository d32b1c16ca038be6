/*
 * Scans one record range of a span into an index set and passes the result on as a single row: the
 * partition number and the base64 text of the serialized builder. Opening pairs a reader over the
 * range with a fresh builder. The first step then does the whole scan, indexing event after event
 * until the range ends, and completing takes the reader and the builder out of the shared scan
 * state.
 */
#include "oskel/bytes/store/stream/index/index_partition.h"

#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/base64.h"
#include "oskel/value/value/decimal.h"

namespace oskel::bytes {

Result<IndexPartition, Error> IndexPartition::open(
    IndexPartitionSpan span, u128 range_start, u128 range_end, std::uint64_t partition_index,
    std::vector<DeclaredIndex> indexes, std::unique_ptr<PartitionReadTransaction> transaction,
    runtime::TaskExecutionContext& task, IndexEvaluator& evaluator) {
  auto reader = StableSpanReader::open_range(span.handle, range_start, range_end,
                                             HitSelection::all_pages(), false);
  if (!reader) return fail(reader.error().to_error());
  IndexSetBuilder builder(indexes, span.handle.length, span.second);
  StoreMetrics::get().stream_indexer_partition_begin.add();
  return IndexPartition(std::move(span), range_start, range_end, partition_index,
                        IndexScanState(std::move(*reader), std::move(builder)),
                        std::move(transaction), task, evaluator, std::move(indexes));
}

Result<std::pair<std::uint64_t, IndexSetBuilder>, IndexStreamError> IndexPartition::complete() {
  // A partition completed before has nothing left to take: that stops the program.
  if (scan_.reader.is_empty()) (void)scan_.reader.take();
  // One more read has to find the end of the range. A record still waiting means the scan stopped
  // early, and its partial builder is refused.
  auto next = scan_.reader.get_mut().next_in_place();
  if (!next) return fail(IndexStreamError::read_record(next.error().to_error()));
  if (*next != nullptr) return fail(IndexStreamError::partial_commit());
  // Dropping the reader unmaps the span.
  { StableSpanReader reader = scan_.reader.take(); }
  // Comes after the reader is dropped, so that the mapping is gone before the read view ends.
  if (transaction_) transaction_->complete();
  StoreMetrics::get().stream_indexer_partition_complete.add();
  return std::pair<std::uint64_t, IndexSetBuilder>(partition_index_, scan_.builder.take());
}

Result<value::StreamStep> IndexPartition::run_step(value::RowSink& sink) {
  if (done_) return value::StreamStep::Finished;
  // Set before the work starts, so a step that failed is not run again: the next call answers
  // Finished.
  done_ = true;
  StoreMetrics::get().indexer_execute_parallel_partition.add();

  IndexTallies tallies;
  IndexingContext context{*task_, *evaluator_, indexes_, tallies};
  for (;;) {
    auto step = index_next_event(scan_, context);
    if (!step) return fail(step.error().to_error());
    if (*step == IndexStep::Finished) break;
  }
  auto completed = complete();
  if (!completed) return fail(completed.error().to_error());

  const std::vector<std::uint8_t> state = completed->second.serialize();
  payload_.clear();
  base64_encode_to(state, payload_);
  const value::Value row[2] = {
      value::Value::decimal(value::Decimal::from_u64(completed->first)),
      value::Value::str_view(payload_, false),
  };
  auto answer = sink.push_row(row);
  if (!answer) return fail(std::move(answer).error());
  return *answer == value::RowAnswer::Stop ? value::StreamStep::Stop : value::StreamStep::Continue;
}

Result<void> IndexPartition::run_to_completion(value::RowSink& sink) {
  for (;;) {
    auto s = OSKEL_TRY(run_step(sink));
    // Stop and Finished both end the loop as a success. After a row answered with Continue, the
    // next pass gets Finished.
    if (s != value::StreamStep::Continue) return {};
  }
}

}  // namespace oskel::bytes
