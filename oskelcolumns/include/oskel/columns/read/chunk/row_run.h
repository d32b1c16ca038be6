#pragma once

// One run of rows: a stretch of consecutive rows of a column span that share one item. In a
// column's chunk the item is the value every row of the run has; in the projection's output chunk
// it is the outcome of one group of rows.

#include <cstdint>

namespace oskel::columns {

template <class Item>
struct RowRun {
  std::uint64_t start_row = 0;  // row index within the span
  std::uint64_t row_count = 0;  // at least 1
  Item item;

  std::uint64_t end_row() const { return start_row + row_count; }
};

// Whether a condition holds on the rows of the run.
using ConditionRun = RowRun<bool>;

// One merged run handled by a grouped step: a mark of its first row (count 1) that bounds the
// work done per fill and carries no result.
struct Progress {};
using ProgressMark = RowRun<Progress>;

}  // namespace oskel::columns
