#pragma once

// Where one statement's result goes on the console. The operations come in this order: `header`
// at most once, before any row, and only when the result's column names are known; `row` once
// per result row in the engine's order; `finish` once after the last row, only when the whole
// run succeeded. Each output serves one statement.
//
// A row an output cannot show (a plan output given something other than one string, a table row
// of another length than the table's) is an error of the run: it comes back from `row` and ends
// the statement with that error.

#include <span>
#include <string>

#include "oskel/std/error.h"
#include "oskel/value/value/value.h"

namespace oskel::tl {

class QueryOutput {
 public:
  virtual ~QueryOutput() = default;

  virtual void header(std::span<const std::string> names) = 0;
  // Absent values have the absent kind.
  virtual Result<void> row(std::span<const value::Value> values) = 0;
  virtual void finish() = 0;
};

}  // namespace oskel::tl
