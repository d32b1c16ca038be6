#pragma once

// A column's read position: its slot in the projected row, a chunk of up to 128 of its runs and
// the source that refills the chunk. While a cursor takes part in a projection its chunk holds at
// least one unread run, the current run.

#include <cstdint>

#include "oskel/columns/read/chunk/run_source.h"
#include "oskel/std/error.h"

namespace oskel::columns {

struct RunCursor {
  std::uint64_t slot = 0;
  ValueChunk runs{kColumnChunkCapacity};
  BoxedRunSource source;
  bool exhausted = false;

  // Fills a fresh chunk once; the cursor is exhausted when that fill yielded nothing. A failing
  // fill drops the source and returns the failure.
  static Result<RunCursor> open(BoxedRunSource source, std::uint64_t slot = 0);

  // The start row of the current run.
  std::uint64_t start_row() const { return runs.peek().start_row; }

  // Refills the emptied chunk from the source; marks the cursor exhausted when nothing came.
  Result<void> refill();
};

}  // namespace oskel::columns
