/*
 * Pushes rows on to an inner sink until its limit is reached or that sink answers Stop.
 */
#include "oskel/columns/read/dimension/search_row_sink.h"

#include <span>

namespace oskel::columns {

Result<void> SearchRowSink::deliver(const value::Value& v) {
  value::Value row[1] = {v.view()};
  return deliver_row(std::span<const value::Value>(row, 1));
}

Result<void> SearchRowSink::deliver_row(std::span<const value::Value> row) {
  std::uint64_t seen = counter_++;
  // With a limit of 2, rows 0 and 1 are pushed and the third sets the stop.
  if (seen >= limit_) {
    stopped_ = true;
    return {};
  }
  value::RowAnswer answer = OSKEL_TRY(sink_->push_row(row));
  stopped_ = answer == value::RowAnswer::Stop;
  return {};
}

}  // namespace oskel::columns
