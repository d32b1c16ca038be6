/*
 * Turns query text into a running query: it parses, plans, registers a tracked task, materializes
 * the dataflow and schedules it, stopping at the first stage that fails. The task's context
 * carries the query clock, limits and cancellation token into the later stages. The resulting
 * RunningQuery owns the execution, is advanced step by step, and reports how the query ended when
 * it is destroyed. A span surrounds the start and keeps the error message if there is one.
 */
#include "oskel/oskel/query/begin_query.h"

#include <utility>

#include "oskel/queries/exec/dataflow.h"
#include "oskel/queries/plan/planning.h"
#include "oskel/queries/uql/parse_query.h"
#include "oskel/runtime/capabilities/track_tasks.h"
#include "oskel/runtime/engine_metrics.h"
#include "oskel/std/panic.h"
#include "oskel/value/value/date_time.h"

namespace oskel::query {

using runtime::EngineMetric;
using runtime::EngineMetrics;

// Owns the namespace handle it is given. On success the handle moves into the returned context
// together with the task and the shared list; each failure path releases it before returning the
// error.
Result<queries::QueryContext> track_query_task(
    runtime::NamespaceHandle ns, TrackedTaskRequest request,
    std::shared_ptr<runtime::AnalyzerBuffer> shared_list) {
  Result<std::shared_ptr<runtime::TaskTracker>> tracker =
      ns->single_provider<runtime::TrackTasksCapability>();
  if (!tracker) {
    ns.release();
    return fail(std::move(tracker).error());
  }
  runtime::RuntimeContextOptions options;
  options.max_check_interval = request.check_interval;
  options.working_set_limit = request.working_set_limit;
  // The clock travels as an optional: word 0 says whether it is present, word 1 holds it.
  options.word0 = request.query_clock ? 1 : 0;
  // An absent clock also writes 0 here, so 0 is a real time only when word 0 is 1.
  options.word1 = request.query_clock.value_or(0);
  options.description = std::move(request.description);
  options.token = std::move(request.token);
  options.id = request.task_id;
  Result<runtime::RuntimeExecutionContext> task = (*tracker)->create_context(std::move(options));
  // Drops the tracker reference as soon as the context exists, before the namespace handle is
  // released or moved on.
  tracker->reset();
  if (!task) {
    shared_list.reset();
    ns.release();
    return fail(std::move(task).error());
  }
  return queries::QueryContext{std::move(ns), std::move(*task), std::move(shared_list)};
}

// Gives the current UTC time as ticks since the epoch. Negative tick counts panic first, so the
// cast to unsigned cannot wrap.
std::uint64_t current_query_clock() {
  const value::Instant now = value::utc_now();
  std::optional<int64_t> ticks = value::duration_to_ticks(now.since_epoch);
  if (!ticks || *ticks < 0) panic("the current time cannot be represented as a query clock");
  return static_cast<std::uint64_t>(*ticks);
}

// Moving an optional leaves the source engaged, so exchange is used to empty it. The source's
// destructor then returns early, and one query does not count two end metrics.
RunningQuery::RunningQuery(RunningQuery&& other) noexcept
    : execution_(std::exchange(other.execution_, std::nullopt)),
      values_(std::move(other.values_)),
      frame_(std::move(other.frame_)),
      done_(other.done_) {}

RunningQuery::~RunningQuery() {
  if (!execution_) return;
  // Completion is tested before cancellation: a query that finished and was cancelled afterwards
  // still counts as done. One dropped midway without cancellation counts as partial.
  if (done_) {
    EngineMetrics::cell(EngineMetric::kQueryExecuteEndDone).increment();
  } else if (execution_->token().is_cancelled()) {
    EngineMetrics::cell(EngineMetric::kQueryExecuteEndCancel).increment();
  } else {
    EngineMetrics::cell(EngineMetric::kQueryExecuteEndPartial).increment();
  }
  // Tears down in a fixed order, execution first, whatever order the members are declared in.
  execution_.reset();
  values_.clear();
  frame_.clear();
}

// Needs a live execution, so it must not be called on a moved-from query. An error returns before
// done_ is set, which makes a failed query end as cancelled or partial.
Result<value::StreamStep> RunningQuery::run_step(value::RowSink& sink) {
  value::StreamStep s = OSKEL_TRY(execution_->root().run_step(sink));
  if (s == value::StreamStep::Finished) done_ = true;
  return s;
}

namespace {

Result<RunningQuery> start(const runtime::NamespaceHandle& store, std::string_view text,
                           runtime::CancellationToken token) {
  auto statement = queries::parse_query(text);
  if (!statement) return fail(statement.error().to_error());
  queries::PlannedQuery planned = OSKEL_TRY(queries::plan(std::move(*statement), store));
  TrackedTaskRequest request;
  // A time fixed by the plan wins over the wall clock, so the task is tracked under the same time
  // the plan was made with.
  request.query_clock = planned.fixed_now ? *planned.fixed_now : current_query_clock();
  request.description = std::string(text);
  request.token = std::move(token);
  // Only an explain analyze collects what its vertexes report.
  std::shared_ptr<runtime::AnalyzerBuffer> shared_list;
  if (planned.mode == queries::ExecutionMode::ExplainAnalyze) {
    shared_list = std::make_shared<runtime::AnalyzerBuffer>();
  }
  // The store handle is copied into the call, so the release on failure inside it leaves the
  // caller's handle alone.
  queries::QueryContext context =
      OSKEL_TRY(track_query_task(store, std::move(request), std::move(shared_list)));
  // Read before the next statement moves the plan out of `planned`.
  const std::uint8_t placement = queries::placement_preference(planned);
  queries::Dataflow dataflow =
      OSKEL_TRY(queries::materialize_dataflow(std::move(planned.plan), placement, context));
  queries::ScheduledExecution execution =
      OSKEL_TRY(queries::schedule_execution(std::move(dataflow), context));
  // Counted only after scheduling succeeded. Earlier failures create no RunningQuery, so they add
  // neither a begin nor an end metric.
  EngineMetrics::cell(EngineMetric::kQueryExecuteBegin).increment();
  // The execution keeps its task; the record's handles are released when `context` goes.
  return RunningQuery(std::move(execution));
}

}  // namespace

// The span is completed on failure too, after the error has been recorded, and is exited on both
// outcomes. The result is passed on unchanged.
Result<RunningQuery> begin_query_in_span(StoreSpan& span, const runtime::NamespaceHandle& store,
                                         std::string_view text, runtime::CancellationToken token) {
  span.enter();
  Result<RunningQuery> started = start(store, text, std::move(token));
  if (!started) span.record("error", started.error().full_message());
  span.complete();
  span.exit();
  return started;
}

Result<RunningQuery> begin_query(const runtime::NamespaceHandle& store, std::string_view text,
                                 runtime::CancellationToken token) {
  StoreSpan span("begin {query}", "query", std::string(text));
  return begin_query_in_span(span, store, text, std::move(token));
}

}  // namespace oskel::query
