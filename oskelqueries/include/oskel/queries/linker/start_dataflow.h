#pragma once

// Starting a query's dataflow and running one of its vertexes: a vertex's input is compiled into
// a row stream (a read becomes the select of the named object, linked with the vertex's blocks;
// an input-less vertex reads one empty row) and the stream is pulled by the caller (the root) or
// driven into the vertex's output (every other vertex).
//
// What is compiled so far: reads without read directives or chosen columns, and input-less
// vertexes; a dataflow of several vertexes (ports) and every other input are refused with an
// `ExecutionError`.

#include <memory>
#include <optional>

#include "oskel/queries/exec/dataflow.h"
#include "oskel/queries/exec/select_request.h"
#include "oskel/queries/exec/traced_vertex.h"
#include "oskel/runtime/context.h"
#include "oskel/std/error.h"
#include "oskel/value/json/row_stream.h"

namespace oskel::queries {

// The row stream of one vertex: its input compiled and its blocks linked over it.
Result<std::unique_ptr<value::RowStream>> compile_root_vertex(RootVertex vertex,
                                                              const runtime::TaskDescriptor& task,
                                                              const QueryRuntime& runtime);

// The query's root row stream, wrapped in a `TracedStream` (location "immediate") when the
// dataflow asks for tracing and the thread's trace context is sampled.
Result<std::unique_ptr<value::RowStream>> start_dataflow(Dataflow dataflow,
                                                         const runtime::TaskDescriptor& task,
                                                         const QueryRuntime& runtime);

// Runs the vertex as a job in the thread's trace context (location "local"): compiles it and
// drives its stream into `output` until the stream finishes or the output stops it, counting its
// rows; a sampled run reports its span. The first error is returned (and fails the task).
Result<void> run_vertex_traced(RootVertex vertex, const runtime::TaskDescriptor& task,
                               const QueryRuntime& runtime, value::RowSink& output);

}  // namespace oskel::queries
