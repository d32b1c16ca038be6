#pragma once

// Scheduling: starts a materialized dataflow and returns the running query, whose root row
// stream the query's caller pulls.
//
// When the root reads a port, the other vertexes become the query's `Job` on the store's job
// pile (the single provider of "run jobs"): one bounded channel is registered per port (its
// capacity the port's when below 1000, else 1000; sequential over the segments for a sequential
// merge), each vertex gets the receiver of its own input port, and the job is submitted. Managed
// threads then take the vertexes, compile their inputs and drive their streams into their
// output channels. The root's input is compiled at once, on the calling thread.
//
// A vertex that fails fails the query's task: the root then reports that failure. A failure that
// cancelled the task (a vertex's, or the caller's cancellation) answers only once the job's
// vertexes running on this node have ended and released what they held, waiting at most 30
// seconds for a vertex that does not end; a vertex handed out after the cancellation does not
// start.

#include <memory>
#include <vector>

#include "oskel/queries/exec/dataflow.h"
#include "oskel/queries/exec/job_pile.h"
#include "oskel/queries/exec/query_context.h"
#include "oskel/queries/exec/select_request.h"
#include "oskel/queries/exec/vertex_input.h"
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

// Errors: the run-jobs lookup ("multiple objects with capability run jobs registered", ...),
// channel registration, and those of compiling the root's input.
Result<ScheduledExecution> schedule_execution(Dataflow dataflow, const QueryContext& context);

// The query runtime and task descriptor every vertex of `context`'s query runs with.
QueryRuntime query_runtime(const QueryContext& context);
runtime::TaskDescriptor query_task_descriptor(const runtime::RuntimeExecutionContext& task);

// The capacity of a port's channel: the port's when present and below 1000, else 1000.
std::size_t port_channel_capacity(std::optional<std::uint64_t> capacity);

// Runs one vertex handed out by the job pile on this node: binds its output when the pile did
// not, compiles its input and drives its stream into its output channel; a failure fails the
// query's task. Counts VERTEX_EXECUTE_LOCAL. This is the managed thread pool's vertex runner.
Result<void> distribute_local(WorkItem item);

// A vertex received from another node, ready to run here: its parts with the sender of its
// output bound, the job's task on this node, the namespace it reads and its snapshot (null when
// it reads no partition).
struct RemoteVertex {
  VertexParts parts;
  runtime::RuntimeExecutionContext task;
  runtime::NamespaceHandle ns;
  SnapshotHandle snapshot;
  VertexOutput output;
  TextSet requirements;
};

// Runs a received vertex (a managed worker's unit of work): counts VERTEX_EXECUTE_REMOTE,
// compiles the input, drives its stream into the output sender and completes it; a failure fails
// the job's task and is returned.
Result<void> distribute_remote(RemoteVertex vertex);

}  // namespace oskel::queries
