#pragma once

// Cursors read side by side. Each step cuts the rows at every run boundary of every cursor and
// yields one merged run over which every cursor's value is constant: the rows from the lowest next
// row up to the nearest end of a run starting there or start of any other cursor's run. The
// cursors whose next run starts at the merged run hand their value over (a run that outlives the
// merged run lends a copy and keeps the rest; one that ends with it gives its value up and its
// cursor refills), tagged with their slot. Rows that no cursor covers are skipped, so merged runs
// may leave gaps. A finished cursor leaves the list at once.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "oskel/columns/read/chunk/run_cursor.h"
#include "oskel/std/error.h"
#include "oskel/std/panic.h"
#include "oskel/value/value/value.h"

namespace oskel::columns {

// Orders cursors by the start row of their current run. Only the cursors of the last step moved,
// so the list is nearly sorted: insertion sort for short lists, an introsort beyond (both in place
// and not stable; cursors starting at one row may stand in any order, each writes its own slot).
void sort_run_cursors(std::vector<RunCursor>& cursors);

struct AlignedRun {
  std::uint64_t row = 0;
  std::uint64_t count = 0;
};

class AlignedCursors {
 public:
  AlignedCursors() = default;
  // Keeps the cursors that are not finished, sorted by their next row.
  explicit AlignedCursors(std::vector<RunCursor> cursors) : cursors_(std::move(cursors)) {
    std::erase_if(cursors_, [](const RunCursor& c) { return c.finished(); });
    if (cursors_.size() > 1) sort_run_cursors(cursors_);
  }
  AlignedCursors(AlignedCursors&&) noexcept = default;
  AlignedCursors& operator=(AlignedCursors&&) noexcept = default;

  bool empty() const { return cursors_.empty(); }
  std::size_t size() const { return cursors_.size(); }
  // Drops every cursor with its source.
  void clear() { cursors_.clear(); }

  // The next merged run, none when no cursor is left; `give(slot, value)` receives the value of
  // each cursor covering it, in list order. A failing refill returns its failure (values handed
  // over before it stay with the receiver).
  template <class Give>
  Result<std::optional<AlignedRun>> next_aligned_run(Give&& give);

 private:
  std::vector<RunCursor> cursors_;
};

template <class Give>
Result<std::optional<AlignedRun>> AlignedCursors::next_aligned_run(Give&& give) {
  if (cursors_.empty()) return std::optional<AlignedRun>();
  const std::uint64_t d = cursors_[0].start_row();
  std::uint64_t e = cursors_[0].peek().row_count;
  std::size_t k = 1;
  while (k < cursors_.size() && cursors_[k].start_row() == d) {
    e = std::min(e, cursors_[k].peek().row_count);
    ++k;
  }
  if (k < cursors_.size()) e = std::min(e, cursors_[k].start_row() - d);

  for (std::size_t i = 0; i < k;) {
    RunCursor& c = cursors_[i];
    const std::uint64_t count = c.peek().row_count;
    if (e > count) panic("assertion failed: count <= next_count");
    value::Value v;
    if (e < count) {
      v = std::move(c.take_prefix(e).item);
    } else {
      auto run = c.take();
      if (!run) return fail(std::move(run).error());
      v = std::move(run->item);
    }
    give(c.slot, std::move(v));
    if (c.finished()) {
      cursors_.erase(cursors_.begin() + static_cast<std::ptrdiff_t>(i));
      --k;
    } else {
      ++i;
    }
  }
  if (cursors_.size() > 1) sort_run_cursors(cursors_);
  return std::optional<AlignedRun>(AlignedRun{d, e});
}

}  // namespace oskel::columns
