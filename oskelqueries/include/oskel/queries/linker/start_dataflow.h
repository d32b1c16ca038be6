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
#include "oskel/runtime/context.h"
#include "oskel/std/error.h"
#include "oskel/value/json/row_stream.h"

namespace oskel::queries {

// The row stream of one vertex: its input compiled and its blocks linked over it.
Result<std::unique_ptr<value::RowStream>> compile_root_vertex(RootVertex vertex,
                                                              const runtime::TaskDescriptor& task,
                                                              const QueryRuntime& runtime);

// The query's root row stream, wrapped for tracing when the dataflow asks for it.
Result<std::unique_ptr<value::RowStream>> start_dataflow(Dataflow dataflow,
                                                         const runtime::TaskDescriptor& task,
                                                         const QueryRuntime& runtime);

// Compiles the vertex and drives its stream into `output` until the stream finishes or the
// output stops it; the first error is returned.
Result<void> run_vertex_traced(RootVertex vertex, const runtime::TaskDescriptor& task,
                               const QueryRuntime& runtime, value::RowSink& output);

// A stream that passes every row on and counts the steps run and the rows passed.
class TracedStream final : public value::RowStream {
 public:
  explicit TracedStream(std::unique_ptr<value::RowStream> traced) : traced_(std::move(traced)) {}
  Result<value::StreamStep> run_step(value::RowSink& sink) override;
  Result<void> run_to_completion(value::RowSink& sink) override;
  value::RowStream* inner() override { return traced_.get(); }
  // The traced pipeline's: the statistics of the task are read through it.
  const runtime::RuntimeExecutionContext* runtime_context_of() const override {
    return traced_->runtime_context_of();
  }
  // The task's statistics in the runtime context of the traced pipeline; none when the pipeline
  // holds no task context.
  std::optional<runtime::TaskStats> task_stats(runtime::TaskId task) const {
    const runtime::RuntimeExecutionContext* context = runtime_context_of();
    if (context == nullptr) return std::nullopt;
    return (*context)->task_stats(task);
  }
  std::uint64_t steps() const { return steps_; }
  std::uint64_t rows() const { return counter_.rows; }

 private:
  struct Counter final : value::RowSink {
    Result<value::RowAnswer> push_row(std::span<const value::Value> row) override {
      ++rows;
      return down->push_row(row);
    }
    Result<value::RowAnswer> push_encoded_row(value::EncodedRow&& row) override {
      ++rows;
      return down->push_encoded_row(std::move(row));
    }
    value::RowSink* down = nullptr;
    std::uint64_t rows = 0;
  };
  std::unique_ptr<value::RowStream> traced_;
  Counter counter_;
  std::uint64_t steps_ = 0;
};

}  // namespace oskel::queries
