#pragma once

// A column's read position: a source with a chunk of its own and a slot (the tag saying where
// its values go: a slot of the projected row, an input of an expression or condition, a member
// of an assembled object). A cursor that is not finished always has its next run buffered;
// a finished one holds no run and its owner drops it.

#include <cstdint>

#include "oskel/columns/read/chunk/run_source.h"
#include "oskel/std/error.h"

namespace oskel::columns {

struct RunCursor {
  std::uint64_t slot = 0;
  ValueChunk runs{kColumnChunkCapacity};
  BoxedRunSource source;
  // Set by a refill that added nothing, when the chunk is empty.
  bool exhausted = false;

  // Fills a chunk of `capacity` runs once; the cursor is finished when that fill yielded
  // nothing. A failing fill drops the source and returns the failure.
  static Result<RunCursor> open(BoxedRunSource source, std::uint64_t slot = 0,
                                std::uint64_t capacity = kColumnChunkCapacity);

  bool finished() const { return exhausted; }
  // The next run; requires a cursor that is not finished.
  ValueRun& peek() { return runs.peek(); }
  const ValueRun& peek() const { return runs.peek(); }
  // The start row of the next run.
  std::uint64_t start_row() const { return runs.peek().start_row; }

  // Takes the next run. When it was the last buffered one the chunk is refilled at once; a
  // failing refill releases the taken run and returns the failure instead.
  Result<ValueRun> take();
  // The first n rows of the next run (0 < n < its count) with a copy of its value; the buffered
  // run keeps the rest.
  ValueRun take_prefix(std::uint64_t n);

  // Refills the emptied chunk from the source; marks the cursor finished when nothing came.
  Result<void> refill();
};

}  // namespace oskel::columns
