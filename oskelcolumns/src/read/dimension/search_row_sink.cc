#include "oskel/columns/read/dimension/search_row_sink.h"

#include <span>

namespace oskel::columns {

Result<void> SearchRowSink::deliver(const value::Value& v) {
  std::uint64_t seen = counter_++;
  if (seen >= limit_) {
    stopped_ = true;
    return {};
  }
  value::Value row[1] = {v.view()};
  value::RowAnswer answer = OSKEL_TRY(sink_->take_values(std::span<const value::Value>(row, 1)));
  stopped_ = answer == value::RowAnswer::Stop;
  return {};
}

}  // namespace oskel::columns
