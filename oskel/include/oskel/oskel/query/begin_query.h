#pragma once

// Starting a query against a store: parse, plan against the store's namespace, register the
// query as a tracked task, materialize and schedule its dataflow, and hand back the running
// query whose rows the caller pulls. Every started query counts QUERY_EXECUTE_BEGIN once and,
// when its `RunningQuery` is dropped, exactly one of QUERY_EXECUTE_END_DONE (read to the end),
// QUERY_EXECUTE_END_CANCEL (its token was cancelled) or QUERY_EXECUTE_END_PARTIAL (an error, or
// rows left unread). A start that fails counts nothing.
//
// All of it runs on the calling thread; several threads may start queries on one store at once,
// each with its own strong handles to the namespace.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/oskel/query/store_span.h"
#include "oskel/queries/exec/query_context.h"
#include "oskel/queries/exec/scheduling.h"
#include "oskel/runtime/cancellation_token.h"
#include "oskel/runtime/diagnostics.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"
#include "oskel/value/json/row_stream.h"
#include "oskel/value/value/value.h"

namespace oskel::query {

// What the query start asks the store's task tracker for.
struct TrackedTaskRequest {
  // Absent: the execution context's defaults apply.
  std::optional<std::uint64_t> check_interval;
  std::optional<std::uint64_t> working_set_limit;
  // Ticks of 100 nanoseconds from 0001-01-01, fixed once per query.
  std::optional<std::uint64_t> query_clock;
  std::string description;
  runtime::CancellationToken token;
  // Absent: the execution context makes a new one.
  std::optional<u128> task_id;
};

// Registers a task through the one provider of "track tasks" in `ns`. Errors: no provider or
// several ("no object with capability track tasks registered", "multiple objects with
// capability track tasks registered"), and the tracker's refusals ("attempt to add multiple
// tasks with the same id", "the runtime has been shut down"); on failure the namespace handle is
// released before the error is returned.
Result<queries::QueryContext> track_query_task(
    runtime::NamespaceHandle ns, TrackedTaskRequest request,
    std::shared_ptr<runtime::AnalyzerBuffer> shared_list);

// The current UTC time as the query clock. A time that does not fit stops the program.
std::uint64_t current_query_clock();

// A started query. Moving it moves the end accounting along; a moved-from query counts nothing.
class RunningQuery {
 public:
  explicit RunningQuery(queries::ScheduledExecution execution) : execution_(std::move(execution)) {}
  RunningQuery(RunningQuery&& other) noexcept;
  RunningQuery& operator=(RunningQuery&&) = delete;
  RunningQuery(const RunningQuery&) = delete;
  RunningQuery& operator=(const RunningQuery&) = delete;
  // Counts how the query ended, then releases the execution, then the buffers.
  ~RunningQuery();

  // One step of the root row stream into `sink`; a finished stream sets `done`.
  Result<value::StreamStep> run_step(value::RowSink& sink);
  // For a reader that drives the root stream itself.
  value::RowStream& root() { return execution_->root(); }
  const runtime::CancellationToken& token() const { return execution_->token(); }

  bool done() const { return done_; }
  void set_done() { done_ = true; }

  // The reader's row buffers, empty at start.
  std::vector<value::Value>& values() { return values_; }
  std::string& frame() { return frame_; }

 private:
  std::optional<queries::ScheduledExecution> execution_;
  std::vector<value::Value> values_;
  std::string frame_;
  bool done_ = false;
};

// Starts the query `text` on the store held by `store`, inside a span "begin {query}" (property
// `query`: the text). Errors are those of parsing, planning, task registration, materialization
// and scheduling, unchanged; a failed start leaves nothing running.
Result<RunningQuery> begin_query(const runtime::NamespaceHandle& store, std::string_view text,
                                 runtime::CancellationToken token);
// The body of `begin_query`, run in `span`: enters it, records the error text as `error` on
// failure, completes it and exits it.
Result<RunningQuery> begin_query_in_span(StoreSpan& span, const runtime::NamespaceHandle& store,
                                         std::string_view text, runtime::CancellationToken token);

}  // namespace oskel::query
