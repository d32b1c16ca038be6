#include "oskel/columns/read/chunk/aligned_sources.h"

#include "oskel/columns/read/chunk/logical_column_source.h"

namespace oskel::columns {

InterleavedCursors::InterleavedCursors(std::optional<RunCursor> first,
                                       std::optional<RunCursor> second)
    : first_(std::move(first)), second_(std::move(second)) {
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

Result<bool> ObjectRunSource::fill(ValueChunk& chunk) {
  while (chunk.has_capacity() && !cursors_.empty()) {
    auto run = cursors_.next_aligned_run([&](std::uint64_t slot, value::Value v) {
      members_.insert_copy(names_[static_cast<std::size_t>(slot)], std::move(v));
    });
    if (!run) {
      members_.clear();
      return fail(std::move(run).error());
    }
    chunk.push((*run)->row, (*run)->count, members_.into_value());
  }
  return cursors_.empty();
}

}  // namespace oskel::columns
