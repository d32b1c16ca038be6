#pragma once

// The rows a descending grouped limit keeps for one key of one window group, and their emission
// when the group is flushed: at most `limit` rows are kept, in arrival order, and they leave
// last-kept first, each as the key values followed by the row's values.

#include <cstdint>
#include <span>
#include <vector>

#include "oskel/std/error.h"
#include "oskel/value/json/dataframe.h"
#include "oskel/value/value/value.h"

namespace oskel::value {

// What the flush hands to the emission of one key.
struct GroupEmitContext {
  uint8_t& stop;                // the sink's last answer: 1 stop, 0 continue
  std::vector<Value>& scratch;  // the output row, empty between rows, reused for every row
  RowSink& sink;                // downstream
  std::span<const Value> key;   // the key values of this list
};

// Hands `sink` one row made of the key values followed by `row`, all borrowed (an absent slot
// stays absent), through `scratch`, which is left empty again. The sink's answer unchanged.
Result<RowAnswer> emit_group_row(std::vector<Value>& scratch, std::span<const Value> key,
                                 std::span<const Value> row, RowSink& sink);

class KeyRowList {
 public:
  using Row = std::vector<Value>;

  // Keeps an owned copy of `values` while fewer than `limit` rows are kept: Continue after
  // keeping it, Stop when the list was already full (the row is ignored).
  RowAnswer push_row(std::span<const Value> values, uint64_t limit);

  // Emits the kept rows, last-kept first, and leaves the list empty with no storage. Each row is
  // released right after the sink took it; the sink's answer lands in the context's stop flag.
  // At a stop, or at an error of the sink (which is returned, the stop flag untouched), the rows
  // not yet emitted are released.
  Result<void> emit_reversed(GroupEmitContext& context);

  const std::vector<Row>& rows() const { return rows_; }

 private:
  std::vector<Row> rows_;
};

}  // namespace oskel::value
