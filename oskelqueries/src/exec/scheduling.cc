#include "oskel/queries/exec/scheduling.h"

#include <cstddef>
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

// A rough size of a row for the channel's accounting.
std::uint64_t row_bytes(const PortRow& row) { return 16 + 16 * row.size(); }

// Hands each row to the output channel as an owned copy. With `hold_last`, each row waits in
// the sink until the next one comes, and the last goes with the sender's completion: an output
// of one row per vertex (a partial reduction) then never holds the vertex's thread waiting for
// room while the consumer takes the other vertexes' rows.
class SenderSink final : public value::RowSink {
 public:
  SenderSink(PortSender& sender, bool hold_last) : sender_(sender), hold_last_(hold_last) {}
  Result<value::RowAnswer> push_row(std::span<const value::Value> row) override {
    PortRow owned;
    owned.reserve(row.size());
    for (const value::Value& v : row) owned.push_back(v.to_owned());
    if (hold_last_) {
      std::swap(owned, held_);
      const bool had = std::exchange(holding_, true);
      if (!had) return value::RowAnswer::Continue;
    }
    const std::uint64_t bytes = row_bytes(owned);
    if (!sender_.send(std::move(owned), bytes)) {
      // The consumer is gone (it stopped early, or the query ended): nothing more is wanted.
      closed_ = true;
      return value::RowAnswer::Stop;
    }
    return value::RowAnswer::Continue;
  }
  // Ports carry value rows: an encoded row is decoded once and sent as owned values.
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&& row) override {
    struct Clear {
      std::vector<value::Value>& v;
      ~Clear() { v.clear(); }
    } clear{reader_.values};
    value::TapePool::Cursor cursor = reader_.pool.cursor();
    const std::span<const value::Value> values =
        OSKEL_TRY(value::dataframe_read_row(row.bytes(), cursor, reader_.values));
    return push_row(values);
  }
  bool closed() const { return closed_; }
  // Completes the sender, with the held row when there is one.
  Result<void> complete() {
    if (!holding_) return sender_.complete();
    holding_ = false;
    const std::uint64_t bytes = row_bytes(held_);
    return sender_.complete_with(std::exchange(held_, {}), bytes);
  }

 private:
  PortSender& sender_;
  const bool hold_last_;
  bool holding_ = false;
  PortRow held_;
  value::DataFrameRowReader reader_;
  bool closed_ = false;
};

// A job vertex: its parts (materialized input and blocks, trace context, channel ends) and what
// it runs with (the query's analyzer buffer among it). On this node it runs through `run_job`;
// a vertex sent to another node gives its parts away instead.
class DataflowVertexBody final : public VertexBody {
 public:
  DataflowVertexBody(VertexParts parts, QueryRuntime runtime, runtime::TaskDescriptor task,
                     SnapshotHandle snapshot, std::shared_ptr<runtime::AnalyzerBuffer> analyzer)
      : parts_(std::move(parts)),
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
    SenderSink sink(*parts_.sender, single_row_);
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
    const std::shared_ptr<runtime::AnalyzerBuffer>& analyzer) {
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
        runtime, descriptor, dataflow.snapshot, analyzer);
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
  std::optional<PortReceiver> receiver =
      OSKEL_TRY(submit_job(dataflow, context, runtime, descriptor, root_ctxt, analyzer));
  VertexInputRequest root{std::move(dataflow.root.input),
                          std::move(dataflow.root.blocks),
                          runtime,
                          descriptor,
                          std::move(receiver),
                          dataflow.snapshot};
  std::unique_ptr<value::RowStream> stream =
      OSKEL_TRY(build_immediate_vertex_stream(std::move(root), root_ctxt, dataflow.analyze));
  if (analyzer) stream = std::make_unique<AnalyzerBindingStream>(std::move(stream), analyzer);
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
                          std::move(vertex.snapshot), nullptr);
  body.set_single_row(vertex.output.capacity == 1);
  return body.run_job(vertex.task, &vertex.output, &vertex.requirements, kLocationRemote);
}

}  // namespace oskel::queries
