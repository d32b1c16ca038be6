#pragma once

// The rich output of a statement's rows: a box-drawn table whose header holds the column names
// (or, when they are not known, the column indexes "0", "1", ...) and whose cells hold the
// values painted as coloured JSON (an absent value is an empty cell). Every row is kept until
// `finish`, which prints the table followed by an empty line, or only a line break when there
// is no row at all; a failed statement prints nothing of its table. Without colours the same
// table is printed without escape sequences.

#include <cstddef>
#include <ostream>

#include "oskel/tl/console/query_output.h"
#include "oskel/tl/console/table.h"

namespace oskel::tl {

class TableOutput final : public QueryOutput {
 public:
  static constexpr std::size_t kMaxColumnWidth = 100;

  explicit TableOutput(std::ostream& out, std::size_t max_width = kMaxColumnWidth,
                       bool colour = true)
      : out_(&out), table_(max_width), colour_(colour) {}

  void header(std::span<const std::string> names) override;
  Result<void> row(std::span<const value::Value> values) override;
  void finish() override;

 private:
  std::ostream* out_;
  Table table_;
  bool colour_;
};

}  // namespace oskel::tl
