/*
 * Turns an index partition into a row stream that owns what its scan refers to. The call's
 * arguments are checked and parsed into index definitions, and a target is started with them and a
 * new task context. The source made there opens the partition over its own entries, evaluator and
 * task. Stepping is then plain forwarding, so the open has to succeed before the first step.
 */
#include "oskel/bytes/store/stream/index/index_partition_computation.h"

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "oskel/std/panic.h"

namespace oskel::bytes {
namespace {

class IndexPartitionComputation final : public value::RowStream {
 public:
  IndexPartitionComputation(std::vector<value::IndexDefinitionEntry> entries,
                            std::unique_ptr<runtime::TaskExecutionContext> task)
      : entries_(std::move(entries)),
        evaluator_(std::make_unique<CompiledIndexEvaluator>(entries_)),
        task_(std::move(task)) {}

  // Kept apart from the constructor so that a failed open can be returned as an error; partition_
  // stays empty in that case.
  Result<void> open(IndexPartitionSpan span, u128 start, u128 end, std::uint64_t partition,
                    std::unique_ptr<PartitionReadTransaction> transaction) {
    auto opened =
        IndexPartition::open(std::move(span), start, end, partition, declared_indexes(entries_),
                             std::move(transaction), *task_, *evaluator_);
    if (!opened) return fail(std::move(opened).error());
    partition_.emplace(std::move(*opened));
    return {};
  }

  Result<value::StreamStep> run_step(value::RowSink& sink) override {
    return partition_->run_step(sink);
  }
  Result<void> run_to_completion(value::RowSink& sink) override {
    return partition_->run_to_completion(sink);
  }

 private:
  // The evaluator and the partition point into the entries, the evaluator and the task: each is
  // heap-held or declared before what refers to it, and the source itself never moves (boxed).
  std::vector<value::IndexDefinitionEntry> entries_;
  std::unique_ptr<CompiledIndexEvaluator> evaluator_;
  std::unique_ptr<runtime::TaskExecutionContext> task_;
  // Declared last and so destroyed first, while the evaluator and the task it refers to still
  // exist.
  std::optional<IndexPartition> partition_;
};

}  // namespace

Result<std::unique_ptr<value::RowStream>> start_index_partition(
    IndexPartitionSpan span, u128 range_start, u128 range_end,
    value::PreparedIndexDefinitions definitions,
    std::unique_ptr<PartitionReadTransaction> transaction,
    std::unique_ptr<runtime::TaskExecutionContext> task) {
  auto source =
      std::make_unique<IndexPartitionComputation>(std::move(definitions.entries), std::move(task));
  // Only the entries were moved out of definitions above, so the partition number can still be
  // read. On an error the source is dropped here and the caller gets no half-open stream.
  OSKEL_TRY(source->open(std::move(span), range_start, range_end, definitions.partition,
                         std::move(transaction)));
  return std::unique_ptr<value::RowStream>(std::move(source));
}

Result<std::unique_ptr<value::RowStream>> SpanIndexPartitionTarget::start(
    value::PreparedIndexDefinitions definitions,
    std::unique_ptr<runtime::TaskExecutionContext> task) {
  // A start moves the span and the transaction out of the target, so there is nothing left to
  // start from again. A start that fails uses the target up as well.
  if (started_) panic("an index partition was started twice");
  started_ = true;
  return start_index_partition(std::move(span_), range_start_, range_end_, std::move(definitions),
                               std::move(transaction_), std::move(task));
}

Result<std::unique_ptr<value::RowStream>> prepare_index_partition(
    const runtime::RuntimeExecutionContext& runtime, const runtime::TaskDescriptor& task,
    IndexPartitionTarget& target, std::span<const value::Value> arguments) {
  // The source is checked before the arguments are parsed, so a call that is wrong in both ways
  // reports the source.
  if (auto checked =
          value::check_index_partition_source(target.has_stream_source(), target.file_count());
      !checked)
    return fail(std::move(checked).error().to_error());
  auto prepared = value::prepare_index_definitions(arguments);
  if (!prepared) return fail(std::move(prepared).error().to_error());
  return target.start(std::move(*prepared),
                      std::make_unique<runtime::TaskExecutionContext>(runtime, task));
}

}  // namespace oskel::bytes
