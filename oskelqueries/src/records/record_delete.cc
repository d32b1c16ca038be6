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
    const bool by_id = test_.form() == RecordTestForm::Id;
    for (;;) {
      const bool more =
          OSKEL_TRY(by_id ? deleter_->delete_keys(test_) : deleter_->delete_records(test_));
      if (!more) break;
      OSKEL_TRY(task_->check_budget());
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
