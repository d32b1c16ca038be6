#pragma once

// The stream a query runs: work is pulled from it one step at a time, and each step pushes the
// rows it produces into a `RowSink`.

#include <cstdint>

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
  virtual Result<StreamStep> step(RowSink& sink) = 0;
  // Runs until the stream is finished or the sink stops it.
  virtual Result<void> run(RowSink& sink) = 0;
  // The stage this one reads from; none for a stream that reads no other stream.
  virtual RowStream* inner() { return nullptr; }
};

}  // namespace oskel::value
