/*
 * Describes a vertex as text and JSON, runs its stream inside a trace span, and emits at most one
 * diagnostic event when that span ends. The builder at the end decides whether a description is
 * made, compiles the input and wraps the resulting stream. The wrapper completes the span on
 * failure or on finish, and the span's destructor covers a stream dropped before either. A span
 * without a description stays silent. The span id doubles as the task id, which is how a task's
 * stats are found again when its span closes.
 */
#include "oskel/queries/exec/traced_vertex.h"

#include <array>
#include <variant>

#include "oskel/json/escape.h"
#include "oskel/queries/exec/analyzer_event_writer.h"
#include "oskel/queries/exec/partition_files.h"
#include "oskel/queries/plan/plan_block_json.h"
#include "oskel/runtime/errors.h"
#include "oskel/std/u128.h"

namespace oskel::queries {

namespace {

// An absent value is written as null, so a reader can tell it from a measured 0.
void append_optional(std::string& out, const std::optional<std::uint64_t>& v) {
  if (v) {
    out += std::to_string(*v);
  } else {
    out += "null";
  }
}

void append_optional(std::string& out, const std::optional<bool>& v) {
  if (v) {
    out += *v ? "true" : "false";
  } else {
    out += "null";
  }
}

// `out` must already hold the object's opening brace: its last character decides whether a comma
// is needed, and back() on an empty string is undefined.
void append_key(std::string& out, std::string_view key) {
  if (out.back() != '{') out.push_back(',');
  json::append_json_string(key, out);
  out.push_back(':');
}

}  // namespace

std::string TracedMetrics::json() const {
  std::string out = "{\"rows_out\":";
  append_optional(out, rows_out);
  out += ",\"cached\":";
  append_optional(out, cached);
  out += ",\"indexed\":";
  append_optional(out, indexed);
  out.push_back('}');
  return out;
}

std::string vertex_input_label(const VertexInput& input) {
  struct Label {
    std::string operator()(const PortVertexInput&) const { return "port"; }
    std::string operator()(const ScalarVertexInput&) const { return "scalar"; }
    std::string operator()(const ReadRecordsVertexInput& in) const {
      return "read " + in.read.source;
    }
    std::string operator()(const ReadPartitionVertexInput& in) const {
      return "read " + in.read.source + " partition";
    }
    std::string operator()(const ExecuteProcedureVertexInput& in) const {
      return "exec " + in.exec.procedure;
    }
    std::string operator()(const ExecutePartitionVertexInput& in) const {
      return "exec " + in.exec.procedure_id + " partition";
    }
    std::string operator()(const DeleteRecordsVertexInput& in) const {
      return "delete from " + in.del.source;
    }
  };
  // The visitor has no catch-all, so a new input alternative does not compile until it has a label
  // here.
  return std::visit(Label{}, input);
}

std::string_view block_span_name(const Block& block) {
  static constexpr std::array<std::string_view, 16> kNames = {
      "filter",
      "transform",
      "sort",
      "reduce",
      "distinct",
      "grouping",
      "windowed grouping",
      "windowed sort",
      "short-circuiting reduce",
      "limit",
      "unnest",
      "grouped limit",
      "reverse",
      "fill",
      "windowed fill",
      "memoize",
  };
  // Names are picked by the variant's index, so they must stand in the order of its alternatives.
  // The assertion checks the count alone; two swapped names would still compile.
  static_assert(std::variant_size_v<Block::Variant> == kNames.size());
  return kNames[block.node.index()];
}

// A sequential port followed by a filter and a limit reads "sequential port | filter | limit".
// Inputs other than ports have no merge word in front.
std::string vertex_computation_text(const VertexInput& input, const std::deque<Block>& blocks) {
  std::string out;
  if (const auto* port = std::get_if<PortVertexInput>(&input)) {
    out += port->port.sequential ? "sequential " : "unordered ";
  }
  out += vertex_input_label(input);
  for (const Block& b : blocks) {
    out += " | ";
    out += block_span_name(b);
  }
  return out;
}

// `output` and `requirements` may be null, and their keys are then left out; an empty requirement
// set is still written, as [].
SpanDescription describe_vertex(const VertexInput& input, const std::deque<Block>& blocks,
                                const VertexOutput* output, const TextSet* requirements) {
  SpanDescription d;
  d.computation = vertex_computation_text(input, blocks);
  std::string& out = d.vertex;
  out = "{";
  append_key(out, "input_kind");
  json::append_json_string(vertex_input_label(input), out);
  if (const auto* port = std::get_if<PortVertexInput>(&input)) {
    append_key(out, "input_port_id");
    append_u128(out, port->port.id);
    append_key(out, "input_segment_count");
    out += std::to_string(port->port.segment_count);
    append_key(out, "input_merge");
    out += port->port.sequential ? "\"sequential\"" : "\"unordered\"";
  }
  if (output != nullptr) {
    append_key(out, "output_port_id");
    append_u128(out, output->port);
    append_key(out, "output_segment");
    out += std::to_string(output->segment);
  }
  // Stays empty for inputs that are not partitions, and the three partition keys are then absent.
  std::optional<PartitionExtent> extent;
  if (const auto* read = std::get_if<ReadPartitionVertexInput>(&input)) {
    extent = partition_extent(read->partition);
  } else if (const auto* exec = std::get_if<ExecutePartitionVertexInput>(&input)) {
    extent = partition_extent(exec->partition);
  }
  if (extent) {
    append_key(out, "partition_range_start");
    append_u128(out, extent->range_start);
    append_key(out, "partition_range_end");
    append_u128(out, extent->range_end);
    append_key(out, "partition_file_count");
    out += std::to_string(extent->file_count);
  }
  append_key(out, "blocks");
  out.push_back('[');
  bool first = true;
  for (const Block& b : blocks) {
    if (!first) out.push_back(',');
    first = false;
    serialize_block_json(b, out);
  }
  out.push_back(']');
  if (requirements != nullptr) {
    append_key(out, "requirements");
    out.push_back('[');
    // The flag was lowered by the blocks array and must be raised again, or the requirements would
    // open with a comma.
    first = true;
    for (const std::string& r : *requirements) {
      if (!first) out.push_back(',');
      first = false;
      json::append_json_string(r, out);
    }
    out.push_back(']');
  }
  out.push_back('}');
  return d;
}

runtime::TraceContext vertex_trace_context(const DiagnosticContextData& context) {
  return runtime::TraceContext{context.trace_id, context.span_id,
                               static_cast<std::uint8_t>(context.sampled ? 1 : 0)};
}

DiagnosticContextData immediate_vertex_context(const VertexInput& input) {
  DiagnosticContextData d;
  if (const auto* port = std::get_if<PortVertexInput>(&input)) {
    // Folds the 128-bit port id into 64 bits, so one port gives the same span id each time: halves
    // 5 and 3 give 6.
    d.span_id = u128_high(port->port.id) ^ u128_low(port->port.id);
  }
  // Zero stands for no id, and the event would leave it out. A port id with two equal halves folds
  // to 0 and gets a random id here.
  if (d.span_id == 0) d.span_id = runtime::random_span_id();
  // Under an ambient trace the vertex becomes a child of the current span and inherits its
  // sampling choice; without one it is sampled.
  if (const std::optional<runtime::TraceContext> ambient = runtime::current_trace_context()) {
    d.trace_id = ambient->trace_id;
    d.span_parent = ambient->span_id;
    d.sampled = ambient->sampled();
  } else {
    d.sampled = true;
  }
  return d;
}

// ---- TracedSpan --------------------------------------------------------------------------------

TracedSpan::TracedSpan(const DiagnosticContextData& context,
                       std::optional<SpanDescription> description, std::string_view location)
    : context_(context), description_(std::move(description)), location_(location) {
  // The start time is used only in the event, so a span without a description does not read the
  // clock.
  if (description_) start_ = runtime::DiagnosticTimestamp::now();
}

TracedSpan::~TracedSpan() {
  // A described span that is dropped early still reports, without metrics or an error.
  if (!completed_) complete(std::nullopt, nullptr);
}

std::optional<TracedMetrics> TracedSpan::metrics(
    const runtime::RuntimeExecutionContext* runtime) const {
  // An unsampled span has no metrics property at all, whereas a sampled one without a runtime
  // context reports metrics in which nothing was measured.
  if (!context_.sampled) return std::nullopt;
  TracedMetrics m;
  if (runtime == nullptr) return m;
  // Stats are looked up under the span id, which works because build_immediate_vertex_stream sets
  // the task id to that same value. Change both together.
  const runtime::TaskStats stats = (*runtime)->task_stats(runtime::TaskId{context_.span_id});
  m.rows_out = stats.minimum;
  m.cached = stats.pipeline_flag;
  m.indexed = stats.status_flag;
  return m;
}

void TracedSpan::complete(const std::optional<TracedMetrics>& metrics, const Error* error) {
  if (completed_) return;
  // Set before the description is checked, so a later call, such as one from a step taken after
  // the finish, emits nothing more.
  completed_ = true;
  if (!description_) return;
  // Cancellation is not reported as a failure: the event still goes out, but without the err and
  // lvl properties.
  if (error != nullptr && runtime::is_canceled(*error)) error = nullptr;
  runtime::DiagnosticEvent event;
  event.module = std::string(kTracedModule);
  event.extent = runtime::DiagnosticExtent{start_, runtime::DiagnosticTimestamp::now(), true};
  event.message_template = "{location} vertex {computation}";
  auto& p = event.properties;
  // Ten is the most that can be pushed below, reached with an error, metrics and all three ids
  // present. The keys go in alphabetical order.
  p.reserve(10);
  p.push_back({"computation", std::move(description_->computation)});
  if (error != nullptr) p.push_back({"err", *error});
  p.push_back({"evt_kind", std::string("span")});
  p.push_back({"location", std::string(location_)});
  if (error != nullptr) p.push_back({"lvl", runtime::DiagnosticLevel::Error});
  if (metrics) p.push_back({"metrics", runtime::DiagnosticRecord{metrics->json()}});
  if (context_.span_id != 0) p.push_back({"span_id", runtime::DiagnosticSpanId{context_.span_id}});
  if (context_.span_parent != 0) {
    p.push_back({"span_parent", runtime::DiagnosticSpanId{context_.span_parent}});
  }
  if (context_.trace_id != 0) {
    p.push_back({"trace_id", runtime::DiagnosticTraceId{context_.trace_id}});
  }
  p.push_back({"vertex", runtime::DiagnosticRecord{std::move(description_->vertex)}});
  description_.reset();
  runtime::emit_diagnostic_event(event);
}

// ---- TracedStream ------------------------------------------------------------------------------

TracedStream::TracedStream(std::unique_ptr<value::RowStream> inner, std::string_view location,
                           std::optional<SpanDescription> description,
                           const DiagnosticContextData& context)
    : inner_(std::move(inner)), span_(context, std::move(description), location) {}

void TracedStream::complete(const Error* error) {
  span_.complete(span_.metrics(inner_->runtime_context_of()), error);
}

Result<value::StreamStep> TracedStream::run_step(value::RowSink& sink) {
  ++steps_;
  // Makes this span the current trace context while the inner stream runs, so that a vertex
  // context created in there takes it as parent. The scope ends with the call, so each step sets
  // it anew.
  runtime::TraceContextScope scope(vertex_trace_context(span_.context()));
  Result<value::StreamStep> step = inner_->run_step(sink);
  // A step that neither fails nor finishes leaves the span open, so a stream pulled in many steps
  // still reports one span.
  if (!step) {
    complete(&step.error());
  } else if (*step == value::StreamStep::Finished) {
    complete(nullptr);
  }
  return step;
}

Result<void> TracedStream::run_to_completion(value::RowSink& sink) {
  runtime::TraceContextScope scope(vertex_trace_context(span_.context()));
  Result<void> outcome = inner_->run_to_completion(sink);
  complete(outcome ? nullptr : &outcome.error());
  return outcome;
}

// ---- counting run ------------------------------------------------------------------------------

namespace {

// Counts rows on their way to the sink below, through either entry point. A row is counted before
// it is handed on, so one refused downstream is included. The sink below is borrowed and must
// outlive this one.
class CountingSink final : public value::RowSink {
 public:
  explicit CountingSink(value::RowSink& down) : down_(down) {}
  Result<value::RowAnswer> push_row(std::span<const value::Value> row) override {
    ++rows_;
    return down_.push_row(row);
  }
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&& row) override {
    ++rows_;
    return down_.push_encoded_row(std::move(row));
  }
  std::uint64_t rows() const { return rows_; }

 private:
  value::RowSink& down_;
  std::uint64_t rows_ = 0;
};

}  // namespace

Result<void> run_pipeline_counting_rows(runtime::TaskExecutionContext* task,
                                        std::unique_ptr<value::RowStream> pipeline,
                                        value::RowSink& output) {
  CountingSink sink(output);
  Result<void> outcome = pipeline->run_to_completion(sink);
  // Recorded after a failure too, with the rows pushed up to that point.
  if (task != nullptr) task->record_minimum(sink.rows());
  // As a parameter, the pipeline would outlive the local sink it ran with. Releasing it here ends
  // it while that sink still exists.
  pipeline.reset();
  return outcome;
}

// ---- the immediate vertex ----------------------------------------------------------------------

Result<std::unique_ptr<value::RowStream>> build_immediate_vertex_stream(
    VertexInputRequest request, const DiagnosticContextData& context, bool analyze) {
  std::optional<SpanDescription> description;
  // The description is built before the request is moved into the compile, and only for a sampled
  // vertex whose query is analyzed or whose events have a listener.
  if (context.sampled && (analyze || runtime::diagnostics_listening())) {
    description = describe_vertex(request.input, request.blocks);
  }
  // Ties the task's stats to the span; TracedSpan::metrics reads them back under this id.
  request.task.task_id = runtime::TaskId{context.span_id};
  std::unique_ptr<value::RowStream> stream = OSKEL_TRY(runtime::with_trace_context(
      vertex_trace_context(context), [&] { return compile_vertex_input(std::move(request)); }));
  if (description) {
    stream = std::make_unique<TracedStream>(std::move(stream), kLocationImmediate,
                                            std::move(description), context);
  }
  // Wrapped last, so the traced stream, with the event it emits on completion, sits inside the
  // analyzer's writer.
  if (analyze) stream = std::make_unique<LocalAnalyzerEventWriter>(std::move(stream));
  return stream;
}

}  // namespace oskel::queries
