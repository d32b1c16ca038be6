#pragma once

// The walk both gap-filling operators make along the grid: before each row it emits a fill row
// for every step the input skipped, and after the input it emits the steps left up to the end of
// the range. Fill walks its sorted rows ascending; WindowedFill walks its input in the order it
// arrives, ascending or descending. One walk for both, so a query gives the same rows whichever
// operator the optimizer chose.
//
// A fill row is the operator's one template: slot 0 the step (rewritten per row), then the
// block's fill values. Rows are forwarded uncopied, every one of them, in arrival order: a row
// whose timestamp was seen already (or lies off the grid) is forwarded without fill rows, and
// the walk goes on from the step after the one that row's window starts, so that the steps
// after it are filled all the same.
//
// Both directions fill the same steps, those from the range's first step up to its last or up
// to the highest row, whichever is higher: ascending, the walk starts at the first step and
// fills up to every row; descending, it starts at the last step, goes up to a higher first row
// and never fills below the first step. A descending run is thus the collecting run reversed.
//
// The walk never leaves the u64 range: stepping past 2^64 - 1 (ascending) or below 0
// (descending) ends it, and the rows after that are forwarded without fill rows. A run of fill
// rows can be as long as the grid, so every fill row goes through the task's budget check (a
// counter; the full check runs every few thousand calls), which is where a cancellation stops
// it.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "oskel/queries/linker/fill_rows.h"
#include "oskel/runtime/task_context.h"
#include "oskel/value/json/dataframe.h"

namespace oskel::queries::linker_detail {

class FillWalk {
 public:
  // Ascending from `start`; descending from `start` (none until the first row gives one) down
  // to `lowest`.
  FillWalk(SortDirection direction, std::optional<uint64_t> start, uint64_t lowest,
           uint64_t interval, std::vector<value::Value> fill_row)
      : descending_(direction == SortDirection::Descending),
        next_(start),
        lowest_(lowest),
        interval_(interval),
        fill_row_(std::move(fill_row)) {}

  // The fill rows before a row at `ts`, then the row itself. Stop when the sink stopped.
  Result<value::RowAnswer> add_row(std::span<const value::Value> row, uint64_t ts,
                                   runtime::TaskExecutionContext& task, value::RowSink& sink) {
    if (next_ && !ended_) {
      while (before(*next_, ts) && (!descending_ || *next_ >= lowest_)) {
        if (OSKEL_TRY(emit_fill(task, sink)) == value::RowAnswer::Stop) {
          return value::RowAnswer::Stop;
        }
        if (!advance()) break;
      }
    }
    if (OSKEL_TRY(sink.push_row(row)) == value::RowAnswer::Stop) return value::RowAnswer::Stop;
    if (ended_) return value::RowAnswer::Continue;
    // The row's window is covered: go on from the step after it. A row behind the walk (a repeat,
    // or off the grid) leaves the walk where it is; descending, a row above the walk (above the
    // range's end) takes it up to the step below the row.
    if (!next_) {
      next_ = ts;
      (void)advance();
    } else if (*next_ == ts) {
      (void)advance();
    } else if (descending_ && *next_ < ts) {
      *next_ += (ts - *next_ - 1) / interval_ * interval_;
    }
    return value::RowAnswer::Continue;
  }

  // The steps left after the input, up to `bound` (the last step ascending, the lowest
  // descending). Stop when the sink stopped.
  Result<value::RowAnswer> finish(std::optional<uint64_t> bound,
                                  runtime::TaskExecutionContext& task, value::RowSink& sink) {
    if (!bound || !next_ || ended_) return value::RowAnswer::Continue;
    while (!before(*bound, *next_)) {
      if (OSKEL_TRY(emit_fill(task, sink)) == value::RowAnswer::Stop) {
        return value::RowAnswer::Stop;
      }
      if (!advance()) break;
    }
    return value::RowAnswer::Continue;
  }

 private:
  // Whether step `a` comes before `b` in the walk's direction.
  bool before(uint64_t a, uint64_t b) const { return descending_ ? a > b : a < b; }

  Result<value::RowAnswer> emit_fill(runtime::TaskExecutionContext& task, value::RowSink& sink) {
    OSKEL_TRY(task.check_budget());
    fill_row_[0] = fill_timestamp_value(*next_);
    return sink.push_row(fill_row_);
  }

  // One step on; false (and the walk ended) when that step would leave the u64 range.
  bool advance() {
    uint64_t& n = *next_;
    if (descending_ ? n < interval_ : n > UINT64_MAX - interval_) {
      ended_ = true;
      return false;
    }
    n = descending_ ? n - interval_ : n + interval_;
    return true;
  }

  bool descending_;
  std::optional<uint64_t> next_;
  uint64_t lowest_;
  bool ended_ = false;
  uint64_t interval_;
  std::vector<value::Value> fill_row_;
};

// The fill-row template of a block: the timestamp slot, then the fill values.
inline std::vector<value::Value> fill_row_template(std::vector<value::Value> fill_values) {
  std::vector<value::Value> row;
  row.reserve(1 + fill_values.size());
  row.push_back(value::Value::absent());
  for (value::Value& v : fill_values) row.push_back(std::move(v));
  return row;
}

}  // namespace oskel::queries::linker_detail
