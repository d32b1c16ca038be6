#pragma once

// Tracing of vertex runs. Every vertex runs as a task registered in the query's task table under
// its span id; when its trace context is sampled the run is reported as one span event when it
// ends (module "oskelqueries::executor::stream::traced", message "{location} vertex
// {computation}"), carrying the vertex's description, the task's statistics (`rows_out`,
// `cached`, `indexed`) and, on failure, the error. A failure whose innermost cause is the
// cancellation error is not reported as an error. Nothing is emitted when a span opens.
//
// Job vertexes run through `run_vertex_job_traced`; the vertex the query's caller pulls is
// wrapped in a `TracedStream`, whose span ends when the pipeline finishes or fails, or when the
// stream is dropped (then without metrics).
//
// An unsampled vertex builds no description and reads no clock.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "oskel/queries/exec/dataflow.h"
#include "oskel/queries/exec/vertex_input.h"
#include "oskel/runtime/context.h"
#include "oskel/runtime/diagnostics.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/value/json/row_stream.h"

namespace oskel::queries {

inline constexpr std::string_view kTracedModule = "oskelqueries::executor::stream::traced";

// Where a traced vertex ran.
inline constexpr std::string_view kLocationLocal = "local";
inline constexpr std::string_view kLocationRemote = "remote";
inline constexpr std::string_view kLocationImmediate = "immediate";
inline constexpr std::string_view kLocationDistributor = "distributor";

// What a span says about its vertex: the computation text ("scalar | filter | reduce") and the
// vertex description as JSON ("null" for a distributing procedure's child call).
struct SpanDescription {
  std::string computation;
  std::string vertex = "null";
};

// The task statistics a span reports; absent fields are written as null.
struct TracedMetrics {
  std::optional<std::uint64_t> rows_out;
  std::optional<bool> cached;
  std::optional<bool> indexed;
  friend bool operator==(const TracedMetrics&, const TracedMetrics&) = default;
  // {"rows_out":…,"cached":…,"indexed":…}
  std::string json() const;
};

// "read stream", "delete from stream", "exec sp_x", "read stream partition", "port", "scalar".
std::string vertex_input_label(const VertexInput& input);
// The merge word of a port input ("sequential " / "unordered "), the input label, then
// " | " and each block's name: "scalar | filter | reduce", "sequential port | limit".
std::string vertex_computation_text(const VertexInput& input, const std::deque<Block>& blocks);
// The block's name in the computation text ("filter", "windowed grouping", ...).
std::string_view block_span_name(const Block& block);

// The vertex description: input kind, port details for a port input, the id range and file count
// of a partition that describes itself (`DescribedPartition`), the blocks in their own
// serialised form and, in the job form (`output` and `requirements` given), the output edge and
// the requirement names. Absent fields are left out.
SpanDescription describe_vertex(const VertexInput& input, const std::deque<Block>& blocks,
                                const VertexOutput* output = nullptr,
                                const TextSet* requirements = nullptr);

// The trace context a vertex's work runs in: its trace, its own span, its sampled flag.
runtime::TraceContext vertex_trace_context(const DiagnosticContextData& context);

// The trace context of the vertex the caller pulls, read from the thread's trace context: its
// trace id and its span as the parent (both 0 without one, and then sampled); the span id is
// derived from the input port's id for a port input (the exclusive-or of its two halves), else
// drawn at random.
DiagnosticContextData immediate_vertex_context(const VertexInput& input);

// The span of one traced vertex run. Disabled (nothing emitted) without a description.
class TracedSpan {
 public:
  TracedSpan(const DiagnosticContextData& context, std::optional<SpanDescription> description,
             std::string_view location);
  // Completes the span without metrics or error when it was not completed.
  ~TracedSpan();
  TracedSpan(const TracedSpan&) = delete;
  TracedSpan& operator=(const TracedSpan&) = delete;

  // The statistics of the task registered under the span id in `runtime`'s task table (all
  // null without an entry or without a runtime); none when the span is not sampled.
  std::optional<TracedMetrics> metrics(const runtime::RuntimeExecutionContext* runtime) const;
  // Completes the span: emits its event (unless disabled) the first time; later calls do nothing.
  void complete(const std::optional<TracedMetrics>& metrics, const Error* error);

  bool completed() const noexcept { return completed_; }
  bool enabled() const noexcept { return description_.has_value(); }
  const DiagnosticContextData& context() const noexcept { return context_; }

 private:
  DiagnosticContextData context_;
  std::optional<SpanDescription> description_;
  runtime::DiagnosticTimestamp start_;
  std::string_view location_;
  bool completed_ = false;
};

// A pipeline in a span: each call runs in the span's trace context; the span completes (with
// the statistics, and the error if any) at the step that finishes or fails, at a successful or
// failed run to completion, or at the stream's drop.
class TracedStream final : public value::RowStream {
 public:
  TracedStream(std::unique_ptr<value::RowStream> inner, std::string_view location,
               std::optional<SpanDescription> description, const DiagnosticContextData& context);
  Result<value::StreamStep> run_step(value::RowSink& sink) override;
  Result<void> run_to_completion(value::RowSink& sink) override;
  const runtime::RuntimeExecutionContext* runtime_context_of() const override {
    return inner_->runtime_context_of();
  }
  value::RowStream* inner() override { return inner_.get(); }

  const TracedSpan& span() const noexcept { return span_; }
  std::uint64_t steps() const noexcept { return steps_; }

 private:
  void complete(const Error* error);

  // Declared first so that it is released last: the span completes before the pipeline goes.
  std::unique_ptr<value::RowStream> inner_;
  TracedSpan span_;
  std::uint64_t steps_ = 0;
};

// Runs `pipeline` to completion into `output`, counting the rows delivered; the count is recorded
// as the task's rows out (also when the run failed) when `task` is given. Answers the run's result.
Result<void> run_pipeline_counting_rows(runtime::TaskExecutionContext* task,
                                        std::unique_ptr<value::RowStream> pipeline,
                                        value::RowSink& output);

// Runs a vertex as a task: its task context is registered under the span id, `compile(descriptor)`
// links its pipeline in the vertex's trace context, the pipeline runs into `output` counting its
// rows, and the statistics are published. A failure fails the query (`runtime.fail`), and the
// error that answers is the result.
template <class Compile>
Result<void> run_vertex_task(const runtime::RuntimeExecutionContext& runtime,
                             runtime::TaskDescriptor descriptor,
                             const DiagnosticContextData& context, Compile&& compile,
                             value::RowSink& output) {
  descriptor.task_id = runtime::TaskId{context.span_id};
  runtime::TaskExecutionContext task(runtime, descriptor);
  Result<std::unique_ptr<value::RowStream>> pipeline = runtime::with_trace_context(
      vertex_trace_context(context), [&] { return std::forward<Compile>(compile)(descriptor); });
  Result<void> outcome = pipeline ? run_pipeline_counting_rows(&task, std::move(*pipeline), output)
                                  : Result<void>(fail(std::move(pipeline).error()));
  task.publish_stats();
  if (!outcome) return fail(runtime.fail(std::move(outcome).error()));
  return {};
}

// Runs one vertex job in its span: without sampling (or when nobody can hear the span: no
// exporter and no analyzer buffer bound to the thread) `run_task()` alone; otherwise a span
// (`describe()`, `location`) is opened, `run_task()` runs in the vertex's trace context, and the
// span completes with the task's statistics from `runtime` and the task's error. Answers the
// task's result unchanged.
template <class Describe, class RunTask>
Result<void> run_vertex_job_traced(const DiagnosticContextData& context, std::string_view location,
                                   const runtime::RuntimeExecutionContext& runtime,
                                   Describe&& describe, RunTask&& run_task) {
  if (!context.sampled || !runtime::diagnostics_listening()) {
    return std::forward<RunTask>(run_task)();
  }
  TracedSpan span(context, std::forward<Describe>(describe)(), location);
  Result<void> outcome =
      runtime::with_trace_context(vertex_trace_context(context), std::forward<RunTask>(run_task));
  span.complete(span.metrics(&runtime), outcome ? nullptr : &outcome.error());
  return outcome;
}

// Builds the vertex the query's caller pulls, on the calling thread: its task is registered under
// `context`'s span id and its pipeline linked in that trace context; a sampled vertex is wrapped
// in a `TracedStream` (location "immediate") when anyone can hear its span (an exporter, a bound
// analyzer buffer, or `analyze`), and an analyzed one ends, outermost, in the
// `LocalAnalyzerEventWriter`. Errors: those of compiling the input and linking.
Result<std::unique_ptr<value::RowStream>> build_immediate_vertex_stream(
    VertexInputRequest request, const DiagnosticContextData& context, bool analyze);

}  // namespace oskel::queries
