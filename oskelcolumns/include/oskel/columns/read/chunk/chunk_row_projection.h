#pragma once

// The chunk row projection: merges the runs of the projected columns of one column span into
// groups of rows over which no column changes its value, prepares one row per group and hands it
// to the consumer once for every row of the group. Selected rows where no column has a value get
// the absent row. Every selected row reaches the consumer exactly once, in ascending row order;
// unselected rows never do.

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "oskel/columns/read/chunk/aligned_cursors.h"
#include "oskel/columns/read/chunk/chunk.h"
#include "oskel/columns/read/chunk/chunk_row_consumer.h"
#include "oskel/columns/read/chunk/row_mask.h"
#include "oskel/columns/read/chunk/run_cursor.h"
#include "oskel/columns/read/chunk/step_outcome.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/std/panic.h"
#include "oskel/value/value/value_slots.h"

namespace oskel::columns {

using OutcomeChunk = Chunk<StepOutcome>;

template <ChunkRowConsumer Consumer>
class ChunkRowProjection {
 public:
  // `cursors` hold at least one run each and are sorted by `sort_run_cursors`.
  ChunkRowProjection(runtime::TaskExecutionContext& task, const RowMask& mask, std::uint64_t width,
                     std::vector<RunCursor> cursors, Consumer& consumer)
      : traversal_(mask.traversal()),
        mask_(&mask),
        task_(&task),
        consumer_(&consumer),
        cursors_(std::move(cursors)) {
    slots_.push_missing(static_cast<std::size_t>(width));
    absent_.push_missing(static_cast<std::size_t>(width));
    touched_.reserve(cursors_.size());
  }

  // Handles groups while the output chunk has capacity and a cursor remains, appending one
  // outcome per group. Fails only when a run source fails; otherwise answers whether the
  // projection is exhausted (no unread outcome and no cursor left).
  Result<bool> project_chunk_rows(OutcomeChunk& out);

  // Delivers the absent row once for every selected row in [position, limit); answers whether
  // the consumer stopped (or had stopped before).
  Result<bool> deliver_absent_rows(std::uint64_t limit);

  std::uint64_t position() const { return position_; }
  std::size_t cursor_count() const { return cursors_.size(); }
  // Drops the remaining cursors and their sources.
  void drop_cursors() { cursors_.clear(); }

 private:
  MaskTraversal traversal_;
  const RowMask* mask_;
  value::ValueSlots slots_;
  value::ValueSlots absent_;
  runtime::TaskExecutionContext* task_;
  Consumer* consumer_;
  std::uint64_t position_ = 0;
  AlignedCursors cursors_;
  std::vector<std::uint64_t> touched_;  // slots written for the current group
};

template <ChunkRowConsumer Consumer>
Result<bool> ChunkRowProjection<Consumer>::project_chunk_rows(OutcomeChunk& out) {
  while (out.has_capacity() && !cursors_.empty()) {
    // The group: rows [s, s + n) over which every aligned column keeps one value and no other
    // column has any. A run that outlives the group lends a clone, one that ends with it gives
    // its value up.
    auto group = cursors_.next_aligned_run([&](std::uint64_t slot, value::Value v) {
      slots_.set(static_cast<std::size_t>(slot), std::move(v));
      touched_.push_back(slot);
    });
    if (!group) {
      touched_.clear();
      return fail(std::move(group).error());
    }
    const std::uint64_t s = (*group)->row;
    const std::uint64_t n = (*group)->count;

    StepOutcome outcome;
    auto before = deliver_absent_rows(s);
    if (!before) {
      outcome.error = std::move(before).error();
    } else if (*before) {
      position_ = mask_->row_count();
      outcome.stopped = true;
    } else {
      const std::span<const value::Value> row = slots_.slots();
      Consumer& consumer = *consumer_;
      runtime::TaskExecutionContext& task = *task_;
      bool ended = false;
      for (std::uint64_t i = 0; i < n; ++i) {
        if (auto b = task.check_budget(); !b) [[unlikely]] {
          outcome.error = std::move(b).error();
          ended = true;
          break;
        }
        auto answer = consumer.consume(row);
        if (!answer) [[unlikely]] {
          outcome.error = std::move(answer).error();
          ended = true;
          break;
        }
        if (*answer == RowAnswer::Stop) [[unlikely]] {
          position_ = mask_->row_count();
          outcome.stopped = true;
          ended = true;
          break;
        }
      }
      if (!ended) position_ = s + n;
    }

    for (std::uint64_t slot : touched_)
      slots_.set(static_cast<std::size_t>(slot), value::Value::absent());
    touched_.clear();
    out.push(s, 1, std::move(outcome));
  }
  return out.empty() && cursors_.empty();
}

template <ChunkRowConsumer Consumer>
Result<bool> ChunkRowProjection<Consumer>::deliver_absent_rows(std::uint64_t limit) {
  const std::uint64_t end = mask_->row_count();
  if (position_ == end) return true;
  const std::span<const value::Value> row = absent_.slots();
  auto range = mask_->traverse_checked(traversal_, position_, limit);
  while (range) {
    OSKEL_TRY(task_->check_budget());
    for (std::uint64_t r = range->start; r < range->end; ++r) {
      RowAnswer answer = OSKEL_TRY(consumer_->consume(row));
      if (answer == RowAnswer::Stop) {
        position_ = end;
        return true;
      }
    }
    position_ = range->end;
    range = mask_->traverse_checked(traversal_, range->end, limit);
  }
  return false;
}

}  // namespace oskel::columns
