#include "oskel/queries/linker/start_dataflow.h"

#include <string_view>
#include <utility>
#include <variant>

#include "oskel/queries/exec/execution_error.h"
#include "oskel/queries/linker/link.h"
#include "oskel/runtime/capabilities/select.h"

namespace oskel::queries {

namespace {

Error unsupported(std::string_view what) { return ExecutionError::unsupported(what).to_error(); }

Result<std::unique_ptr<value::RowStream>> compile_read(ReadInput read, std::deque<Block> blocks,
                                                       const runtime::TaskDescriptor& task,
                                                       const QueryRuntime& runtime) {
  if (!read.directives.empty()) return fail(unsupported("a read with directives"));
  if (read.condition_source || read.projection_source) return fail(unsupported("a read of chosen columns"));
  runtime::Namespace& ns = *runtime.ns;
  const runtime::ObjectId id = OSKEL_TRY(ns.resolve_name(read.source));
  std::unique_ptr<runtime::SelectConversion> select = OSKEL_TRY(ns.take_by_id<runtime::SelectCapability>(id));
  auto* conversion = dynamic_cast<QuerySelectConversion*>(select.get());
  if (conversion == nullptr) return fail(ExecutionError::not_a_row_source(read.source).to_error());
  SelectRequest request;
  request.bounds = read.bounds;
  request.projection = std::move(read.projection);
  request.condition = std::move(read.condition);
  request.direction = read.scan_direction.value_or(ScanDirection::Forwards);
  return conversion->convert(std::nullopt, task, runtime, std::move(blocks), std::move(request));
}

}  // namespace

Result<std::unique_ptr<value::RowStream>> compile_root_vertex(RootVertex vertex, const runtime::TaskDescriptor& task,
                                                              const QueryRuntime& runtime) {
  if (std::holds_alternative<NoSourceInput>(vertex.input)) {
    return link_select_source(single_empty_row_source(), std::move(vertex.blocks), task, runtime);
  }
  if (auto* read = std::get_if<ReadInput>(&vertex.input)) {
    return compile_read(std::move(*read), std::move(vertex.blocks), task, runtime);
  }
  static constexpr std::string_view kInputs[] = {"a read", "a delete", "a stored procedure",
                                                 "a query without a source", "a nested plan"};
  return fail(unsupported(kInputs[vertex.input.index()]));
}

Result<std::unique_ptr<value::RowStream>> start_dataflow(Dataflow dataflow, const runtime::TaskDescriptor& task,
                                                         const QueryRuntime& runtime) {
  // Vertexes beside the root exchange rows through ports, which need the job pile's run-jobs
  // step and channels: not linked here yet.
  if (!dataflow.vertexes.empty()) return fail(unsupported("a dataflow of several vertexes"));
  std::unique_ptr<value::RowStream> root = OSKEL_TRY(compile_root_vertex(std::move(dataflow.root), task, runtime));
  if (dataflow.trace) root = std::make_unique<TracedStream>(std::move(root));
  return root;
}

Result<void> run_vertex_traced(RootVertex vertex, const runtime::TaskDescriptor& task, const QueryRuntime& runtime,
                               value::RowSink& output) {
  std::unique_ptr<value::RowStream> stream = OSKEL_TRY(compile_root_vertex(std::move(vertex), task, runtime));
  return stream->run(output);
}

Result<value::StreamStep> TracedStream::step(value::RowSink& sink) {
  ++steps_;
  counter_.down = &sink;
  return traced_->step(counter_);
}

Result<void> TracedStream::run(value::RowSink& sink) {
  counter_.down = &sink;
  while (true) {
    ++steps_;
    value::StreamStep s = OSKEL_TRY(traced_->step(counter_));
    if (s != value::StreamStep::Continue) return {};
  }
}

}  // namespace oskel::queries
