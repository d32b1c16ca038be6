#include "oskel/queries/exec/scheduling.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "oskel/queries/exec/analyzer_event_writer.h"
#include "oskel/queries/exec/execution_error.h"
#include "oskel/queries/exec/partition_files.h"
#include "oskel/queries/exec/traced_vertex.h"
#include "oskel/queries/exec/vertex_input.h"
#include "oskel/runtime/capabilities/run_job.h"
#include "oskel/runtime/channel/registry.h"
#include "oskel/runtime/engine_metrics.h"

namespace oskel::queries {

namespace {

// VERTEX_EXECUTE_LOCAL in the query metric table.
constexpr std::size_t kVertexExecuteLocal = 7;

// The job vertexes of one query that run on this node's threads. A failed or cancelled query
// answers only once they have ended, so that what they hold (a deleter and the store's
// maintenance with it) is released before the caller sees the answer.
class VertexRuns {
 public:
  // Counts a vertex in, unless the query is cancelled already: a vertex handed out just before
  // the cancellation then never starts, so that one that waits for the count to reach zero
  // cannot miss it. The count is raised before the token is read and the waiter reads the token
  // before the count, each behind a full fence: one of the two sees the other.
  bool enter(const runtime::RuntimeExecutionContext& task) {
    running_.fetch_add(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!task.token().is_cancelled()) return true;
    leave();
    return false;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    if (running_.fetch_sub(1, std::memory_order_seq_cst) == 1) ended_.notify_all();
  }
  // Waits, at most `limit`, until no vertex runs; false when some still did at the limit.
  bool wait_ended(std::chrono::steady_clock::duration limit) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, limit,
                           [&] { return running_.load(std::memory_order_seq_cst) == 0; });
  }

 private:
  std::atomic<std::uint64_t> running_{0};
  std::mutex mutex_;
  std::condition_variable ended_;
};

// One running vertex's place in its query's count, given back when the vertex is released.
class VertexRunTicket {
 public:
  VertexRunTicket() = default;
  VertexRunTicket(const VertexRunTicket&) = delete;
  VertexRunTicket& operator=(const VertexRunTicket&) = delete;
  ~VertexRunTicket() {
    if (entered_) runs_->leave();
  }
  // False when the query is cancelled already (nothing is counted then).
  bool enter(std::shared_ptr<VertexRuns> runs, const runtime::RuntimeExecutionContext& task) {
    if (!runs || entered_) return true;
    if (!runs->enter(task)) return false;
    runs_ = std::move(runs);
    entered_ = true;
    return true;
  }

 private:
  std::shared_ptr<VertexRuns> runs_;
  bool entered_ = false;
};

// Jobs check their budget and channel waits honour the token, so a cancelled query's vertexes
// end soon; a deletion once begun runs to its end. A vertex that cannot end does not hold the
// answer past this.
constexpr std::chrono::seconds kVertexEndLimit{30};

// The root of a query that submitted a job: a failure that cancelled the query's task answers
// once the job's running vertexes have ended (or the limit has passed). A failure that left the
// task running (the caller's sink refused a row) answers at once: its vertexes go on until the
// query is dropped.
class VertexEndingStream final : public value::RowStream {
 public:
  VertexEndingStream(std::unique_ptr<value::RowStream> inner, std::shared_ptr<VertexRuns> runs,
                     runtime::RuntimeExecutionContext task)
      : inner_(std::move(inner)), runs_(std::move(runs)), task_(std::move(task)) {}

  Result<value::StreamStep> run_step(value::RowSink& sink) override {
    Result<value::StreamStep> step = inner_->run_step(sink);
    if (!step) await_vertexes();
    return step;
  }
  Result<void> run_to_completion(value::RowSink& sink) override {
    Result<void> done = inner_->run_to_completion(sink);
    if (!done) await_vertexes();
    return done;
  }
  const runtime::RuntimeExecutionContext* runtime_context_of() const override {
    return inner_->runtime_context_of();
  }
  value::RowStream* inner() override { return inner_.get(); }

 private:
  void await_vertexes() {
    if (task_.token().is_cancelled()) (void)runs_->wait_ended(kVertexEndLimit);
  }

  std::unique_ptr<value::RowStream> inner_;
  std::shared_ptr<VertexRuns> runs_;
  runtime::RuntimeExecutionContext task_;
};

// A job vertex: its parts (materialized input and blocks, trace context, channel ends) and what
// it runs with (the query's analyzer buffer among it). On this node it runs through `run_job`;
// a vertex sent to another node gives its parts away instead.
class DataflowVertexBody final : public VertexBody {
 public:
  // `runs` (null for a vertex received from another node) counts the vertex while it runs.
  DataflowVertexBody(VertexParts parts, QueryRuntime runtime, runtime::TaskDescriptor task,
                     SnapshotHandle snapshot, std::shared_ptr<runtime::AnalyzerBuffer> analyzer,
                     std::shared_ptr<VertexRuns> runs)
      : runs_(std::move(runs)),
        parts_(std::move(parts)),
        runtime_(std::move(runtime)),
        task_(task),
        snapshot_(std::move(snapshot)),
        analyzer_(std::move(analyzer)) {}

  Result<void> bind_output(const runtime::RuntimeExecutionContext& task,
                           const VertexOutput& output) override {
    if (parts_.sender) return {};
    parts_.sender = OSKEL_TRY(
        runtime::ChannelRegistry::lookup_sender<PortRow>(task, output.port, output.segment));
    single_row_ = output.capacity == 1;
    return {};
  }
  VertexParts* parts() override { return &parts_; }
  bool bound() const { return parts_.sender.has_value(); }
  const std::shared_ptr<runtime::AnalyzerBuffer>& analyzer() const { return analyzer_; }
  void set_single_row(bool single) { single_row_ = single; }

  // Runs the vertex job in its span: compiles the input and drives the stream into the output
  // channel as a task; the output is completed after the span has reported, so that whoever
  // reads the output to its end has seen the producer's span.
  Result<void> run_job(const runtime::RuntimeExecutionContext& task, const VertexOutput* output,
                       const TextSet* requirements, std::string_view location) {
    // Counted until the body is released, with everything it holds.
    if (!ticket_.enter(runs_, task)) {
      std::optional<Error> cancelled = task.check_canceled();
      return fail(cancelled ? std::move(*cancelled) : runtime::canceled_error());
    }
    PortSenderSink sink(*parts_.sender, single_row_);
    const GatheredPortRowsScope gathered(&sink);
    const DiagnosticContextData ctxt = parts_.diagnostic_ctxt;
    Result<void> outcome = run_vertex_job_traced(
        ctxt, location, task,
        [&] { return describe_vertex(parts_.input, parts_.blocks, output, requirements); },
        [&] {
          return run_vertex_task(
              task, task_, ctxt,
              [&](const runtime::TaskDescriptor& descriptor) {
                return compile_vertex_input(VertexInputRequest{
                    std::move(parts_.input), std::move(parts_.blocks), runtime_, descriptor,
                    std::move(parts_.receiver), std::move(snapshot_)});
              },
              sink);
        });
    if (!outcome || sink.closed()) return outcome;
    // A consumer that went away early makes completion fail; that is not this vertex's failure.
    (void)sink.complete();
    return {};
  }

 private:
  // Declared first so that they are released last: the count drops once the rest is gone.
  VertexRunTicket ticket_;
  std::shared_ptr<VertexRuns> runs_;
  VertexParts parts_;
  QueryRuntime runtime_;
  runtime::TaskDescriptor task_;
  SnapshotHandle snapshot_;
  std::shared_ptr<runtime::AnalyzerBuffer> analyzer_;
  // The output holds one row per vertex (a reduction's partial result, a limit of one).
  bool single_row_ = false;
};

// The trace context of a job vertex: in the trace of the vertex the caller pulls, as its child.
DiagnosticContextData job_vertex_context(const DiagnosticContextData& root) {
  DiagnosticContextData d;
  d.trace_id = root.trace_id;
  d.span_parent = root.span_id;
  d.span_id = runtime::random_span_id();
  d.sampled = root.sampled;
  return d;
}

Result<PortReceiver> register_port(const runtime::RuntimeExecutionContext& task,
                                   const InputPortData& port) {
  OSKEL_TRY(runtime::ChannelRegistry::register_channel<PortRow>(
      task, port.id, port.sequential, port_channel_capacity(port.channel_capacity),
      port.segment_count));
  return runtime::ChannelRegistry::lookup_receiver<PortRow>(task, port.id);
}

Result<std::optional<PortReceiver>> submit_job(
    Dataflow& dataflow, const QueryContext& context, const QueryRuntime& runtime,
    const runtime::TaskDescriptor& descriptor, const DiagnosticContextData& root_ctxt,
    const std::shared_ptr<runtime::AnalyzerBuffer>& analyzer,
    const std::shared_ptr<VertexRuns>& runs) {
  const auto* root_port = std::get_if<PortVertexInput>(&dataflow.root.input);
  if (root_port == nullptr) return std::optional<PortReceiver>();
  std::unique_ptr<runtime::RunJobOperations> ops =
      OSKEL_TRY(context.ns->single_provider<runtime::RunJobCapability>());
  auto* pile = dynamic_cast<const JobPileOperations*>(ops.get());
  if (pile == nullptr) {
    return fail(ExecutionError::not_a_query_capability("run jobs", "its provider").to_error());
  }
  Job job(context.task);
  PortReceiver root_receiver = OSKEL_TRY(register_port(context.task, root_port->port));
  for (DataflowVertex& v : dataflow.vertexes) {
    std::optional<PortReceiver> receiver;
    u128 input_port = 0;
    if (const auto* port = std::get_if<PortVertexInput>(&v.input)) {
      receiver = OSKEL_TRY(register_port(context.task, port->port));
      input_port = port->port.id;
    }
    VertexData data;
    data.input = vertex_input_kind(v.input);
    data.input_port = input_port;
    if (const auto* read = std::get_if<ReadPartitionVertexInput>(&v.input)) {
      data.files = partition_file_requirements(read->partition);
    } else if (const auto* exec = std::get_if<ExecutePartitionVertexInput>(&v.input)) {
      data.files = partition_file_requirements(exec->partition);
    }
    data.job_id = v.job_id;
    data.output = v.output;
    data.requirements = std::move(v.requirements);
    const DiagnosticContextData ctxt =
        v.diagnostic_ctxt.span_id != 0 ? v.diagnostic_ctxt : job_vertex_context(root_ctxt);
    data.body = std::make_unique<DataflowVertexBody>(
        VertexParts{std::move(v.input), std::move(v.blocks), ctxt, v.fixed_now, std::move(receiver),
                    std::nullopt},
        runtime, descriptor, dataflow.snapshot, analyzer, runs);
    job.add_vertex(std::move(data));
  }
  dataflow.vertexes.clear();
  pile->submit(std::move(job));
  return std::optional<PortReceiver>(std::move(root_receiver));
}

}  // namespace

std::size_t port_channel_capacity(std::optional<std::uint64_t> capacity) {
  return runtime::channel_capacity(capacity);
}

QueryRuntime query_runtime(const QueryContext& context) {
  return QueryRuntime{context.ns, context.task, context.clock()};
}

runtime::TaskDescriptor query_task_descriptor(const runtime::RuntimeExecutionContext& task) {
  runtime::TaskDescriptor d;
  const u128 id = task->task_id();
  for (int i = 0; i < 16; ++i) {
    d.identity[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(id >> (8 * (15 - i)));
  }
  return d;
}

Result<ScheduledExecution> schedule_execution(Dataflow dataflow, const QueryContext& context) {
  const QueryRuntime runtime = query_runtime(context);
  const runtime::TaskDescriptor descriptor = query_task_descriptor(context.task);
  // An analyzed query collects into one buffer, bound to every thread its vertexes run on.
  std::shared_ptr<runtime::AnalyzerBuffer> analyzer = context.shared_list;
  if (dataflow.analyze && dynamic_cast<runtime::LocalAnalyzerBuffer*>(analyzer.get()) == nullptr) {
    analyzer = std::make_shared<runtime::LocalAnalyzerBuffer>();
  }
  const DiagnosticContextData root_ctxt = immediate_vertex_context(dataflow.root.input);
  auto runs = std::make_shared<VertexRuns>();
  std::optional<PortReceiver> receiver =
      OSKEL_TRY(submit_job(dataflow, context, runtime, descriptor, root_ctxt, analyzer, runs));
  const bool submitted = receiver.has_value();
  VertexInputRequest root{std::move(dataflow.root.input),
                          std::move(dataflow.root.blocks),
                          runtime,
                          descriptor,
                          std::move(receiver),
                          dataflow.snapshot};
  std::unique_ptr<value::RowStream> stream =
      OSKEL_TRY(build_immediate_vertex_stream(std::move(root), root_ctxt, dataflow.analyze));
  if (analyzer) stream = std::make_unique<AnalyzerBindingStream>(std::move(stream), analyzer);
  if (submitted) {
    stream = std::make_unique<VertexEndingStream>(std::move(stream), std::move(runs), context.task);
  }
  return ScheduledExecution(std::move(stream), context.task);
}

Result<void> distribute_local(WorkItem item) {
  runtime::QueryMetrics::get().cells[kVertexExecuteLocal].increment();
  auto* body = dynamic_cast<DataflowVertexBody*>(item.vertex.body.get());
  if (body == nullptr) return {};
  if (!body->bound()) {
    if (!item.vertex.output) panic("a job vertex has no output");
    if (Result<void> bound = body->bind_output(item.task, *item.vertex.output); !bound) {
      // The query ends with the first failure of any of its vertexes.
      return fail(item.task->fail(std::move(bound).error()));
    }
  }
  return with_analyzer_buffer(body->analyzer(), [&] {
    return body->run_job(item.task, item.vertex.output ? &*item.vertex.output : nullptr,
                         &item.vertex.requirements, kLocationLocal);
  });
}

Result<void> distribute_remote(RemoteVertex vertex) {
  runtime::EngineMetrics::cell(runtime::EngineMetric::kVertexExecuteRemote).increment();
  if (!vertex.parts.sender) panic("a received vertex has no output");
  const runtime::TaskDescriptor descriptor = query_task_descriptor(vertex.task);
  QueryRuntime runtime{std::move(vertex.ns), vertex.task, vertex.parts.fixed_now};
  DataflowVertexBody body(std::move(vertex.parts), std::move(runtime), descriptor,
                          std::move(vertex.snapshot), nullptr, nullptr);
  body.set_single_row(vertex.output.capacity == 1);
  return body.run_job(vertex.task, &vertex.output, &vertex.requirements, kLocationRemote);
}

}  // namespace oskel::queries
