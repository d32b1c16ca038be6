#pragma once

// A table drawn with box-drawing characters: rows of painted cells, columns as wide as their
// widest cell (in display columns) up to a limit, and longer cells wrapped onto further lines of
// their row. A rule separates every row from the next, the header included.
//
//   ┌─────┬─────┐
//   │ a   │ b   │
//   ├─────┼─────┤
//   │ 1   │ "x" │
//   └─────┴─────┘

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/std/error.h"
#include "oskel/tl/console/painted.h"

namespace oskel::tl {

class Table {
 public:
  explicit Table(std::size_t max_width) : max_width_(max_width) {}

  // Adds a row and widens its columns. The first row fixes the number of columns; a later row
  // with another number of cells is refused ("the length of the incoming row doesn't match the
  // table") and the table is left as it was.
  Result<void> push_row(std::vector<Painted> cells);

  // Appends the drawn table to `out`; a table without rows appends nothing. Without `colour`
  // the cells are written without their styles.
  void fmt(std::string& out, bool colour = true) const;

  bool empty() const { return rows_.empty(); }
  const std::vector<std::size_t>& widths() const { return widths_; }

 private:
  std::vector<std::size_t> widths_;
  std::vector<std::vector<Painted>> rows_;
  std::size_t max_width_;
};

// One rule over columns of `widths`: `left`, "─" times each width with `middle` between the
// columns, `right`, a line break.
void write_rule(const std::vector<std::size_t>& widths, std::string_view left,
                std::string_view middle, std::string_view right, std::string& out);

}  // namespace oskel::tl
