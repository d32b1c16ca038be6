/*
 * Run sources that build one stream of runs out of others: two cursors merged by row, a document
 * source padded with empty objects on selected rows it has no run for, and member columns
 * assembled into one object per aligned run. Each fill writes until the chunk is full or the
 * inputs end, and returns true once nothing is left.
 */
#include "oskel/columns/read/chunk/aligned_sources.h"

#include <algorithm>

#include "oskel/columns/read/chunk/logical_column_source.h"

namespace oskel::columns {

InterleavedCursors::InterleavedCursors(std::optional<RunCursor> first,
                                       std::optional<RunCursor> second)
    : first_(std::move(first)), second_(std::move(second)) {
  // A cursor that is already finished is dropped here, so that a set optional means there is a run
  // to peek at.
  if (first_ && first_->finished()) first_.reset();
  if (second_ && second_->finished()) second_.reset();
}

Result<bool> InterleavedCursors::fill(ValueChunk& chunk) {
  // The run goes from the side's chunk into this one; a failing refill of the side ends the
  // fill with the run already handed on.
  auto move_one = [&](std::optional<RunCursor>& side) -> Result<void> {
    chunk.push_front_of(side->runs);
    if (side->runs.empty()) {
      OSKEL_TRY(side->refill());
      if (side->finished()) side.reset();
    }
    return {};
  };
  while (chunk.has_capacity()) {
    if (!first_ && !second_) return true;
    if (!first_) {
      OSKEL_TRY(move_one(second_));
      continue;
    }
    if (!second_) {
      OSKEL_TRY(move_one(first_));
      continue;
    }
    const ValueRun& a = first_->peek();
    const ValueRun& b = second_->peek();
    const auto collision = [] {
      return fail(ColumnSourceError::make(ColumnSourceError::Kind::InterleavedCollision));
    };
    // Ends are exclusive: if a covers rows 0 to 4 (end 5), a b starting at row 3 is a collision,
    // while one starting at row 5 is not.
    if (a.start_row == b.start_row) return collision();
    if (a.start_row < b.start_row) {
      if (b.start_row < a.end_row()) return collision();
      OSKEL_TRY(move_one(first_));
    } else {
      if (a.start_row < b.end_row()) return collision();
      OSKEL_TRY(move_one(second_));
    }
  }
  return !first_ && !second_;
}

DocumentRunSource::DocumentRunSource(BoxedRunSource inner, RowMask mask)
    : pending_(std::move(inner)), stretches_(std::move(mask)) {}

Result<bool> DocumentRunSource::fill(ValueChunk& chunk) {
  // Opening the inner source can fail, so it waits for the first fill, whose Result can carry the
  // error.
  if (pending_) {
    RunCursor cursor = OSKEL_TRY(RunCursor::open(std::move(pending_)));
    if (!cursor.finished()) inner_.emplace(std::move(cursor));
  }
  auto empty_object = [] { return value::Value::object(std::vector<value::Member>{}); };
  while (chunk.has_capacity()) {
    // Drops the rows already covered: stretch 0 to 10 with covered_ at 4 becomes 4 to 10. The cap
    // at end_ keeps start_ from passing the end when a run reaches beyond its stretch.
    start_ = std::max(start_, std::min(covered_, end_));
    if (start_ == end_) {
      if (stretches_.next(start_, end_)) continue;
      start_ = end_ = 0;
      // Runs past the last stretch would break the source's contract; they are handed on as they
      // come rather than dropped.
      if (!inner_) return true;
    }
    if (inner_ && (start_ == end_ || inner_->start_row() < end_)) {
      const std::uint64_t next = inner_->start_row();
      // With start_ at 4 and the next run at row 7, three empty objects fill rows 4 to 6 and the
      // run itself is taken on the next pass.
      if (start_ < end_ && next > start_) {
        chunk.push_made(start_, next - start_, empty_object);
        covered_ = next;
        continue;
      }
      ValueRun run = OSKEL_TRY(inner_->take());
      covered_ = std::max(covered_, run.end_row());
      chunk.push(std::move(run));
      if (inner_->finished()) inner_.reset();
      continue;
    }
    chunk.push_made(start_, end_ - start_, empty_object);
    covered_ = end_;
  }
  return !inner_ && start_ == end_ && stretches_.finished();
}

Result<bool> ObjectRunSource::fill(ValueChunk& chunk) {
  while (chunk.has_capacity() && !cursors_.empty()) {
    auto run = cursors_.next_aligned_run([&](std::uint64_t slot, value::Value v) {
      members_.insert_copy(names_[static_cast<std::size_t>(slot)], std::move(v));
    });
    if (!run) {
      // Members gathered before the failure must not end up in the object of a later run.
      members_.clear();
      return fail(std::move(run).error());
    }
    chunk.push((*run)->row, (*run)->count, members_.into_value());
  }
  return cursors_.empty();
}

}  // namespace oskel::columns
