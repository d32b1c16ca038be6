#pragma once

// One index partition: the row stream that indexes the events of one stable span whose
// timestamps lie in [start, end), completes the partition and emits exactly one row — the
// partition's index (a number) and its serialised `IndexSetBuilder` as unpadded Base64 text.
//
// The first step does all the work; every later step answers `Finished` without reading,
// completing or pushing anything, so a partition emits at most one row however it is driven.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "oskel/bytes/persistent/index_set/index_set_builder.h"
#include "oskel/bytes/persistent/stable_span/stable_span_reader.h"
#include "oskel/bytes/store/stream/index/index_stream_error.h"
#include "oskel/bytes/store/stream/index/index_evaluator.h"
#include "oskel/bytes/store/stream/index/index_scan.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"
#include "oskel/value/json/row_stream.h"

namespace oskel::bytes {

// The partition's own read transaction, forked from its caller's; the kernel provides it.
class PartitionReadTransaction {
 public:
  virtual ~PartitionReadTransaction() = default;
  // Completes the transaction; called once, when the partition completes.
  virtual void complete() = 0;
};

// The span a partition indexes, as found when the partition was opened.
struct IndexPartitionSpan {
  StableSpanHandle handle;
  // Carried unchanged into the builder (the span's second value).
  std::uint64_t second = 0;
};

class IndexPartition final : public value::RowStream {
 public:
  // Opens the reader over [range_start, range_end) of the span, forwards over every page, and
  // creates an empty builder for the declared indexes and the span's size. Counts
  // STREAM_INDEXER_PARTITION_BEGIN.
  static Result<IndexPartition, Error> open(IndexPartitionSpan span, u128 range_start,
                                            u128 range_end, std::uint64_t partition_index,
                                            std::vector<DeclaredIndex> indexes,
                                            std::unique_ptr<PartitionReadTransaction> transaction,
                                            runtime::TaskExecutionContext& task,
                                            IndexEvaluator& evaluator);

  IndexPartition(IndexPartition&&) noexcept = default;
  IndexPartition& operator=(IndexPartition&&) noexcept = default;

  // Runs the partition into `sink` the first time: scans its range, completes it, pushes its row
  // and answers the sink's answer; later calls answer Finished.
  Result<value::StreamStep> run_step(value::RowSink& sink) override;
  Result<void> run_to_completion(value::RowSink& sink) override;

  // One more read must find nothing (an event left fails PartialCommit, a read error
  // ReadRecord, leaving reader and builder in place); then drops the reader, completes the read
  // transaction, counts STREAM_INDEXER_PARTITION_COMPLETE and hands out the builder.
  Result<std::pair<std::uint64_t, IndexSetBuilder>, IndexStreamError> complete();

  std::uint64_t partition_index() const { return partition_index_; }
  u128 range_start() const { return range_start_; }
  u128 range_end() const { return range_end_; }
  bool done() const { return done_; }
  const IndexScanState& scan() const { return scan_; }

 private:
  IndexPartition(IndexPartitionSpan span, u128 start, u128 end, std::uint64_t index,
                 IndexScanState scan, std::unique_ptr<PartitionReadTransaction> transaction,
                 runtime::TaskExecutionContext& task, IndexEvaluator& evaluator,
                 std::vector<DeclaredIndex> indexes)
      : span_(std::move(span)),
        range_start_(start),
        range_end_(end),
        partition_index_(index),
        scan_(std::move(scan)),
        transaction_(std::move(transaction)),
        task_(&task),
        evaluator_(&evaluator),
        indexes_(std::move(indexes)) {}

  IndexPartitionSpan span_;
  u128 range_start_ = 0;
  u128 range_end_ = 0;
  std::uint64_t partition_index_ = 0;
  IndexScanState scan_;
  std::unique_ptr<PartitionReadTransaction> transaction_;
  runtime::TaskExecutionContext* task_;
  IndexEvaluator* evaluator_;
  std::vector<DeclaredIndex> indexes_;
  bool done_ = false;
  // The row's Base64 text; the emitted value borrows it.
  std::string payload_;
};

}  // namespace oskel::bytes
