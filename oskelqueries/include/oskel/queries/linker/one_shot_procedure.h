#pragma once

// The stream of a stored procedure whose body runs once and answers a boolean: the first step
// runs the body and pushes its answer as a row of one value; every later step reports finished.
// A failure of the body or of the sink is the step's failure, and the body is not run again.

#include <functional>
#include <memory>

#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/value/json/row_stream.h"

namespace oskel::queries {

class OneShotProcedureStream final : public value::RowStream {
 public:
  // The body with its arguments bound when the stream is created.
  using Body = std::function<Result<bool>(runtime::TaskExecutionContext& task)>;

  OneShotProcedureStream(runtime::TaskExecutionContext task, Body body)
      : task_(std::move(task)), body_(std::move(body)) {}

  Result<value::StreamStep> run_step(value::RowSink& sink) override;
  Result<void> run_to_completion(value::RowSink& sink) override;
  const runtime::TaskExecutionContext& task() const { return task_; }

 private:
  runtime::TaskExecutionContext task_;
  Body body_;
  bool ran_ = false;
};

}  // namespace oskel::queries
