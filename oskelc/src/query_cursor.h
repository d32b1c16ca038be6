#pragma once

// The query cursor of the C interface: the running query, the row last handed to the host and
// the rows a step delivered beyond the first, which later calls hand out without pulling.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "oskel/oskel/query/begin_query.h"
#include "oskel/runtime/alloc.h"
#include "oskel/std/error.h"
#include "oskel/value/json/dataframe.h"
#include "thread_bound.h"

namespace oskel::c {

// One row's bytes and their owner: a buffer of the cursor's own, or a row frame handed over
// (owned or shared) by the root source.
class CursorRow {
 public:
  CursorRow() = default;
  static CursorRow owned(std::string bytes);
  static CursorRow frame(value::EncodedRow row);

  std::string_view bytes() const { return frame_held_ ? frame_.bytes() : std::string_view(owned_); }

 private:
  std::string owned_;
  value::EncodedRow frame_;
  bool frame_held_ = false;
};

struct QueryCursorState {
  // `store`: the store the query reads; once it is closed the cursor hands out nothing more
  // (none: never refused).
  explicit QueryCursorState(query::RunningQuery q, runtime::NamespaceHandle store = {})
      : store(std::move(store)), query(std::move(q)) {}

  // Declared so that ending releases the running query first, then the queued rows, then the
  // current row, then the store.
  runtime::NamespaceHandle store;
  CursorRow current;
  std::deque<CursorRow> queued;
  // What the pulls allocate is counted on the query's own account.
  runtime::ThreadAllocationAccount account;
  std::uint64_t last_row_len = 0;
  value::RowSizeHint size_hint;
  bool exhausted = false;
  query::RunningQuery query;

  // The next row: true with the row made current, false when the query has no further rows.
  // After the store's close: "the store is in an invalid state Closed", also for queued rows.
  Result<bool> next();

 private:
  // Steps the root source until it delivers at least one row or reports that it finished; runs
  // with the query's account attached (by `next`).
  Result<bool> pull();
};

using QueryCursor = ThreadBound<QueryCursorState>;

}  // namespace oskel::c
