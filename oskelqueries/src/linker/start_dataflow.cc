#include "oskel/queries/linker/start_dataflow.h"

#include <string_view>
#include <utility>
#include <variant>

#include "oskel/queries/exec/execution_error.h"
#include "oskel/queries/exec/vertex_input.h"
#include "oskel/queries/linker/link.h"
#include "oskel/runtime/capabilities/select.h"

namespace oskel::queries {

Result<std::unique_ptr<value::RowStream>> compile_root_vertex(RootVertex vertex,
                                                              const runtime::TaskDescriptor& task,
                                                              const QueryRuntime& runtime) {
  return compile_vertex_input(VertexInputRequest{std::move(vertex.input), std::move(vertex.blocks),
                                                 runtime, task, std::nullopt, nullptr});
}

Result<std::unique_ptr<value::RowStream>> start_dataflow(Dataflow dataflow,
                                                         const runtime::TaskDescriptor& task,
                                                         const QueryRuntime& runtime) {
  // Vertexes beside the root exchange rows through ports, which need the job pile's run-jobs
  // step and channels: not linked here yet.
  if (!dataflow.vertexes.empty()) {
    return fail(ExecutionError::unsupported("a dataflow of several vertexes").to_error());
  }
  std::unique_ptr<value::RowStream> root =
      OSKEL_TRY(compile_root_vertex(std::move(dataflow.root), task, runtime));
  if (dataflow.trace) root = std::make_unique<TracedStream>(std::move(root));
  return root;
}

Result<void> run_vertex_traced(RootVertex vertex, const runtime::TaskDescriptor& task,
                               const QueryRuntime& runtime, value::RowSink& output) {
  std::unique_ptr<value::RowStream> stream =
      OSKEL_TRY(compile_root_vertex(std::move(vertex), task, runtime));
  return stream->run_to_completion(output);
}

Result<value::StreamStep> TracedStream::run_step(value::RowSink& sink) {
  ++steps_;
  counter_.down = &sink;
  return traced_->run_step(counter_);
}

Result<void> TracedStream::run_to_completion(value::RowSink& sink) {
  counter_.down = &sink;
  while (true) {
    ++steps_;
    value::StreamStep s = OSKEL_TRY(traced_->run_step(counter_));
    if (s != value::StreamStep::Continue) return {};
  }
}

}  // namespace oskel::queries
