/*
 * Gathers a header and value rows into a table and writes nothing until the end, because the
 * column widths depend on every row.
 */
#include "oskel/tl/console/table_output.h"

#include <string>
#include <vector>

namespace oskel::tl {

void TableOutput::header(std::span<const std::string> names) {
  std::vector<Painted> cells;
  cells.reserve(names.size());
  for (const std::string& name : names) cells.push_back(Painted::plain(name));
  // The first row of an empty table is always accepted.
  (void)table_.push_row(std::move(cells));
}

Result<void> TableOutput::row(std::span<const value::Value> values) {
  // Without a header, the column numbers become the first row: three values give 0, 1 and 2.
  if (table_.empty()) {
    std::vector<Painted> indexes;
    indexes.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
      indexes.push_back(Painted::plain(std::to_string(i)));
    (void)table_.push_row(std::move(indexes));
  }
  std::vector<Painted> cells;
  cells.reserve(values.size());
  for (const value::Value& v : values) {
    Painted cell;
    // An absent value leaves an empty cell, so the row keeps its length and the table accepts it.
    if (v.is_present()) cell.push_value(v);
    cells.push_back(std::move(cell));
  }
  return table_.push_row(std::move(cells));
}

void TableOutput::finish() {
  std::string text;
  table_.fmt(text, colour_);
  text.push_back('\n');
  out_->write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace oskel::tl
