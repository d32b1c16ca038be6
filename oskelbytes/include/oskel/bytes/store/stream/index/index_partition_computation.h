#pragma once

// The row source of one partition of the index computation: the compiled index definitions, the
// evaluator over them, the task's execution context and the partition scan, owned together so
// that the scan's references stay valid as long as the source lives.
//
// Finding the event stream's source in an execution snapshot and the partition's file and range
// belongs to the store's assembly; it hands them here through `IndexPartitionTarget`.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "oskel/bytes/store/stream/index/compiled_index_evaluator.h"
#include "oskel/bytes/store/stream/index/index_partition.h"
#include "oskel/runtime/context.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"
#include "oskel/value/index/index_definition.h"
#include "oskel/value/json/row_stream.h"
#include "oskel/value/value/value.h"

namespace oskel::bytes {

// Opens the scan of [range_start, range_end) of the span for the prepared definitions (their
// partition number names the emitted row). The opening's failure is the error.
Result<std::unique_ptr<value::RowStream>> start_index_partition(
    IndexPartitionSpan span, u128 range_start, u128 range_end,
    value::PreparedIndexDefinitions definitions,
    std::unique_ptr<PartitionReadTransaction> transaction,
    std::unique_ptr<runtime::TaskExecutionContext> task);

// What one partition of the computation is in the store: the execution snapshot's source of the
// event stream and the files the partition covers, as the store's assembly finds them, and the
// start of the computation over that source and the partition's one file.
class IndexPartitionTarget {
 public:
  virtual ~IndexPartitionTarget() = default;
  // Whether the execution snapshot holds a source for the event stream.
  virtual bool has_stream_source() const = 0;
  // How many files the partition covers; the computation runs over exactly one.
  virtual std::size_t file_count() const = 0;
  // Starts the computation of the prepared definitions over the source and the file, the task's
  // context going with it. Called at most once, and only when there is a source and one file.
  virtual Result<std::unique_ptr<value::RowStream>> start(
      value::PreparedIndexDefinitions definitions,
      std::unique_ptr<runtime::TaskExecutionContext> task) = 0;
};

// A partition that is a range of one stable span, with the partition's own read transaction.
class SpanIndexPartitionTarget final : public IndexPartitionTarget {
 public:
  SpanIndexPartitionTarget(IndexPartitionSpan span, u128 range_start, u128 range_end,
                           std::unique_ptr<PartitionReadTransaction> transaction)
      : span_(std::move(span)),
        range_start_(range_start),
        range_end_(range_end),
        transaction_(std::move(transaction)) {}

  bool has_stream_source() const override { return true; }
  std::size_t file_count() const override { return 1; }
  // A second start stops the program: the span and the transaction went to the first.
  Result<std::unique_ptr<value::RowStream>> start(
      value::PreparedIndexDefinitions definitions,
      std::unique_ptr<runtime::TaskExecutionContext> task) override;

 private:
  IndexPartitionSpan span_;
  u128 range_start_ = 0;
  u128 range_end_ = 0;
  std::unique_ptr<PartitionReadTransaction> transaction_;
  bool started_ = false;
};

// The partition-execute step of the partition computation, in this order: the target must have
// the event stream's source ("the snapshot doesn't include a source for the event stream") and
// one file ("index partitions must operate over a single file"); the two arguments are read into
// compiled entries (see prepare_index_definitions, which refuses a malformed call and sets the
// gauge of skipped definitions); then a task context is created in `runtime` for `task` and the
// target starts the computation with it. A refusal is an error of kIndexPartitionDomain; the
// start's failure is returned unchanged.
Result<std::unique_ptr<value::RowStream>> prepare_index_partition(
    const runtime::RuntimeExecutionContext& runtime, const runtime::TaskDescriptor& task,
    IndexPartitionTarget& target, std::span<const value::Value> arguments);

}  // namespace oskel::bytes
