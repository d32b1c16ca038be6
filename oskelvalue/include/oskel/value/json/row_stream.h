#pragma once

// The stream a query runs: work is pulled from it one step at a time, and each step pushes the
// rows it produces into a `RowSink`.

#include <cstdint>

#include "oskel/runtime/context.h"
#include "oskel/std/error.h"
#include "oskel/value/json/dataframe.h"

namespace oskel::value {

// What one step of a stream answers: the sink's own answer to the last row pushed (continue or
// stop), or that the stream has nothing more to give.
enum class StreamStep : std::uint8_t { Continue = 0, Stop = 1, Finished = 2 };

class RowStream {
 public:
  virtual ~RowStream() = default;

  // Runs one step into `sink`.
  virtual Result<StreamStep> run_step(RowSink& sink) = 0;
  // Runs until the stream is finished or the sink stops it.
  virtual Result<void> run_to_completion(RowSink& sink) = 0;
  // The runtime execution context held by the task context of the stream's outermost stage,
  // through which the task's statistics are read; none for a stream that holds no task context.
  // Does no other work.
  virtual const runtime::RuntimeExecutionContext* runtime_context_of() const { return nullptr; }
  // The stage this one reads from; none for a stream that reads no other stream.
  virtual RowStream* inner() { return nullptr; }
};

}  // namespace oskel::value
