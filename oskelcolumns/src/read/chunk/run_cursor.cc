/*
 * Reads a run source one chunk ahead. Opening fills the first chunk and take refills as soon as
 * the last run is gone, so callers see either a waiting run or an exhausted cursor. An empty fill
 * marks the end of the source.
 */
#include "oskel/columns/read/chunk/run_cursor.h"

#include <utility>

#include "oskel/std/panic.h"

namespace oskel::columns {

Result<RunCursor> RunCursor::open(BoxedRunSource source, std::uint64_t slot,
                                  std::uint64_t capacity) {
  RunCursor cursor;
  cursor.slot = slot;
  if (capacity != kColumnChunkCapacity) cursor.runs = ValueChunk(capacity);
  cursor.source = std::move(source);
  OSKEL_TRY(cursor.source->fill(cursor.runs));
  if (cursor.runs.empty()) {
    cursor.exhausted = true;
    cursor.runs.mark_exhausted();
  }
  return cursor;
}

Result<ValueRun> RunCursor::take() {
  ValueRun run = runs.take();
  if (runs.empty() && !exhausted) OSKEL_TRY(refill());
  return run;
}

// Splits the waiting run: taking 4 from 10 rows starting at 20 returns rows 20 to 23 and leaves 6
// from row 24. A full-length take must use take, which also refills.
ValueRun RunCursor::take_prefix(std::uint64_t n) {
  ValueRun& run = runs.peek();
  if (n == 0 || n >= run.row_count) panic("assertion failed: count < next_count");
  ValueRun prefix{run.start_row, n, run.item.clone()};
  run.start_row += n;
  run.row_count -= n;
  return prefix;
}

Result<void> RunCursor::refill() {
  runs.clear();
  OSKEL_TRY(source->fill(runs));
  if (runs.empty()) {
    exhausted = true;
    runs.mark_exhausted();
  }
  return {};
}

}  // namespace oskel::columns
