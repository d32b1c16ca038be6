/*
 * Turns a dataflow's root vertex into a row stream for the caller to pull, or runs a vertex
 * straight into a sink under a trace. Both ways end in compile_root_vertex, which moves the
 * vertex's input and blocks away, so whatever the trace needs from them has to be read first.
 */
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
  if (!dataflow.trace) return compile_root_vertex(std::move(dataflow.root), task, runtime);
  const DiagnosticContextData context = immediate_vertex_context(dataflow.root.input);
  std::optional<SpanDescription> description;
  // Describing reads the input and blocks, so it comes before the move below, and only a sampled
  // trace pays for it.
  if (context.sampled) description = describe_vertex(dataflow.root.input, dataflow.root.blocks);
  runtime::TaskDescriptor descriptor = task;
  // Only this copy takes the span's id as its task id; the caller's descriptor stays as it was.
  descriptor.task_id = runtime::TaskId{context.span_id};
  // Only the compiling runs inside the trace context: the stream's steps come after this call has
  // returned, so TracedStream is given the context itself.
  std::unique_ptr<value::RowStream> root =
      OSKEL_TRY(runtime::with_trace_context(vertex_trace_context(context), [&] {
        return compile_root_vertex(std::move(dataflow.root), descriptor, runtime);
      }));
  // An unsampled stream goes back unwrapped, though it was compiled under the span's task id.
  if (!description) return root;
  return std::unique_ptr<value::RowStream>(std::make_unique<TracedStream>(
      std::move(root), kLocationImmediate, std::move(description), context));
}

Result<void> run_vertex_traced(RootVertex vertex, const runtime::TaskDescriptor& task,
                               const QueryRuntime& runtime, value::RowSink& output) {
  const DiagnosticContextData context = immediate_vertex_context(vertex.input);
  return run_vertex_job_traced(
      context, kLocationLocal, runtime.context,
      [&] { return describe_vertex(vertex.input, vertex.blocks); },
      [&] {
        return run_vertex_task(
            runtime.context, task, context,
            [&](const runtime::TaskDescriptor& descriptor) {
              // This empties the captured vertex, so the callback can compile it only once, and
              // the describing callback above, which reads the same vertex by reference, has to
              // run before it.
              return compile_root_vertex(std::move(vertex), descriptor, runtime);
            },
            output);
      });
}

}  // namespace oskel::queries
