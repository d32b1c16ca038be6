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

}  // namespace oskel::columns
