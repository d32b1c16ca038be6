#pragma once

// Scheduling: starts a materialized dataflow and returns the running query, whose root row
// stream the query's caller pulls.
//
// What runs today is the root vertex alone, on the calling thread: a read of one named source
// whose "select" capability hands out in-memory rows, with the read's condition, projection, id
// bounds and scan direction, followed by any of the filter, transform, limit and count-only
// reduction blocks; or a query without a source, which runs those blocks over one empty row.
// Anything else (other inputs, other blocks, read directives, partial column
// requirements) is refused with an `ExecutionError`, before any row is read.

#include <memory>
#include <vector>

#include "oskel/queries/exec/dataflow.h"
#include "oskel/queries/exec/query_context.h"
#include "oskel/runtime/cancellation_token.h"
#include "oskel/runtime/context.h"
#include "oskel/std/error.h"
#include "oskel/value/json/row_stream.h"

namespace oskel::queries {

// A started query: the root row stream and the task its work belongs to, through which every
// part of the query reaches its cancellation token.
class ScheduledExecution {
 public:
  ScheduledExecution(std::unique_ptr<value::RowStream> root, runtime::RuntimeExecutionContext task)
      : root_(std::move(root)), task_(std::move(task)) {}
  ScheduledExecution(ScheduledExecution&&) noexcept = default;
  ScheduledExecution& operator=(ScheduledExecution&&) noexcept = default;

  value::RowStream& root() { return *root_; }
  const runtime::CancellationToken& token() const { return task_.token(); }
  const runtime::RuntimeExecutionContext& task() const { return task_; }

 private:
  std::unique_ptr<value::RowStream> root_;
  runtime::RuntimeExecutionContext task_;
};

// Links the dataflow's root into its row stream. Errors: the namespace's (the source is not
// registered, it offers no "select"), the expression linker's, and `ExecutionError`.
Result<ScheduledExecution> schedule_execution(Dataflow dataflow, const QueryContext& context);

}  // namespace oskel::queries
