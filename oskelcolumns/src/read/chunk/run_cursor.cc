#include "oskel/columns/read/chunk/run_cursor.h"

#include <utility>

namespace oskel::columns {

Result<RunCursor> RunCursor::open(BoxedRunSource source, std::uint64_t slot) {
  RunCursor cursor;
  cursor.slot = slot;
  cursor.source = std::move(source);
  OSKEL_TRY(cursor.source->fill(cursor.runs));
  if (cursor.runs.empty()) {
    cursor.exhausted = true;
    cursor.runs.mark_exhausted();
  }
  return cursor;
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
