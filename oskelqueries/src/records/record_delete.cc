#include "oskel/queries/records/record_delete.h"

#include <utility>

namespace oskel::queries {

namespace {

class DeleteStage final : public value::RowStream {
 public:
  DeleteStage(std::unique_ptr<QueryDeleteOperations> deleter, RecordTest test,
              std::unique_ptr<runtime::TaskExecutionContext> task)
      : task_(std::move(task)), test_(std::move(test)), deleter_(std::move(deleter)) {}

  Result<value::StreamStep> run_step(value::RowSink&) override {
    OSKEL_TRY(run_deletion());
    return value::StreamStep::Finished;
  }
  Result<void> run_to_completion(value::RowSink&) override { return run_deletion(); }
  const runtime::RuntimeExecutionContext* runtime_context_of() const override {
    return &task_->runtime();
  }

 private:
  Result<void> run_deletion() {
    if (finished_) return {};
    // A cancellation (or a budget failure) that comes before the walk leaves the object as it
    // was. The deleter replaces the object's files one region at a time, so a walk stopped part
    // way would leave part of the deletion behind: once begun, it runs to its end.
    OSKEL_TRY(task_->check_budget());
    const bool by_id = test_.form() == RecordTestForm::Id;
    for (;;) {
      const bool more =
          OSKEL_TRY(by_id ? deleter_->delete_keys(test_) : deleter_->delete_records(test_));
      if (!more) break;
    }
    finished_ = true;
    return deleter_->finish_deletion();
  }

  // Released in reverse: the deleter, then the test with its condition, and last the task
  // context, which publishes the task's statistics.
  std::unique_ptr<runtime::TaskExecutionContext> task_;
  RecordTest test_;
  std::unique_ptr<QueryDeleteOperations> deleter_;
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<value::RowStream> make_delete_stage(
    std::unique_ptr<QueryDeleteOperations> deleter, RecordTest test,
    std::unique_ptr<runtime::TaskExecutionContext> task) {
  return std::make_unique<DeleteStage>(std::move(deleter), std::move(test), std::move(task));
}

}  // namespace oskel::queries
