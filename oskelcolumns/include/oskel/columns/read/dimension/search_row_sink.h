#pragma once

// Where the dimension scans of a metric series search deliver their answers: one-value rows into
// the caller's sink under a row limit. The row counter is shared by every span and partition of
// one search, so the limit holds across them; the stopped flag tells the caller to search no
// further.

#include <cstdint>
#include <span>

#include "oskel/std/error.h"
#include "oskel/value/json/dataframe.h"
#include "oskel/value/value/value.h"

namespace oskel::columns {

class SearchRowSink {
 public:
  SearchRowSink(std::uint64_t limit, value::RowSink& sink) : limit_(limit), sink_(&sink) {}

  // Counts the value; at or above the limit sets the stopped flag without calling the sink,
  // otherwise hands [v] to the sink and keeps its stop answer in the flag.
  Result<void> deliver(const value::Value& v);
  // The same for a row of several values (a definition search's group row).
  Result<void> deliver_row(std::span<const value::Value> row);

  bool stopped() const { return stopped_; }
  void set_stopped() { stopped_ = true; }
  std::uint64_t counter() const { return counter_; }
  std::uint64_t limit() const { return limit_; }
  value::RowSink& sink() { return *sink_; }

 private:
  std::uint64_t counter_ = 0;
  std::uint64_t limit_;
  value::RowSink* sink_;
  bool stopped_ = false;
};

}  // namespace oskel::columns
