#pragma once

// The stream a query runs: work is pulled from it one step at a time, and each step pushes the
// rows it produces into a `RowSink`.

#include <cstdint>
#include <optional>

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
  // Runs as `run_to_completion` does but ends with the `limit`-th row pushed into the sink, so
  // nothing past it is read; the count of rows pushed. A stream whose own loop hands out its
  // rows counts them there, so that a stage passing on a limited number of rows makes no call of
  // its own per row. None, and nothing run, from a stream without such a loop (the default): the
  // caller then counts the rows itself.
  virtual Result<std::optional<std::uint64_t>> run_counted(RowSink& sink, std::uint64_t limit) {
    (void)sink;
    (void)limit;
    return std::optional<std::uint64_t>();
  }
  // The runtime execution context held by the task context of the stream's outermost stage,
  // through which the task's statistics are read; none for a stream that holds no task context.
  // Does no other work.
  virtual const runtime::RuntimeExecutionContext* runtime_context_of() const { return nullptr; }
  // The stage this one reads from; none for a stream that reads no other stream.
  virtual RowStream* inner() { return nullptr; }
};

}  // namespace oskel::value
