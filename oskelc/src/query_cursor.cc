#include "query_cursor.h"

#include <utility>

#include "oskel/runtime/engine_metrics.h"
#include "store_handle.h"

namespace oskel::c {

CursorRow CursorRow::owned(std::string bytes) {
  CursorRow r;
  r.owned_ = std::move(bytes);
  return r;
}

CursorRow CursorRow::frame(value::EncodedRow row) {
  CursorRow r;
  using Owner = value::EncodedRow::Owner;
  if (row.owner() == Owner::Owned || row.owner() == Owner::Shared) {
    r.frame_ = std::move(row);
    r.frame_held_ = true;
  } else {
    // Borrowed bytes are valid only during the call that hands them over.
    r.owned_ = std::string(row.bytes());
  }
  return r;
}

namespace {

// The sink of one pull: the first row becomes the cursor's current row, later ones are queued.
class CursorRowSink final : public value::RowSink {
 public:
  explicit CursorRowSink(QueryCursorState& cursor) : cursor_(cursor) {}

  Result<value::RowAnswer> push_row(std::span<const value::Value> row) override {
    const std::uint64_t capacity = cursor_.size_hint.record(cursor_.last_row_len);
    std::string buf;
    if (capacity != 0) buf.reserve(capacity);
    value::dataframe_write_row(row, buf);
    if (buf.capacity() > buf.size()) buf.shrink_to_fit();
    cursor_.last_row_len = buf.size();
    push(CursorRow::owned(std::move(buf)));
    return value::RowAnswer::Continue;
  }

  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&& row) override {
    cursor_.last_row_len = row.bytes().size();
    push(CursorRow::frame(std::move(row)));
    return value::RowAnswer::Continue;
  }

  bool delivered() const { return delivered_; }

 private:
  void push(CursorRow row) {
    if (!delivered_) {
      delivered_ = true;
      cursor_.current = std::move(row);
    } else {
      cursor_.queued.push_back(std::move(row));
    }
  }

  QueryCursorState& cursor_;
  bool delivered_ = false;
};

}  // namespace

Result<bool> QueryCursorState::pull() {
  // A step may deliver nothing without having finished (a filtered-out record, an input not
  // ready yet): step again, so that no row after it is lost.
  while (!exhausted) {
    CursorRowSink sink(*this);
    Result<value::StreamStep> step = query.run_step(sink);
    if (!step) {
      runtime::EngineMetrics::cell(runtime::EngineMetric::kQueryExecuteResumeError).increment();
      return fail(std::move(step).error());
    }
    if (*step == value::StreamStep::Finished) {
      exhausted = true;
      query.set_done();
    }
    if (sink.delivered()) return true;
  }
  return false;
}

Result<bool> QueryCursorState::next() {
  if (store) OSKEL_TRY(check_store_open(store));
  // What the pulls allocate is counted on the query's account, and so is what releases it: the
  // row handed out last and the queue's storage leave the account as they go, so that a query is
  // charged for the rows it holds, not for every row it gave.
  const runtime::AttachedAccount attached(account);
  current = CursorRow();
  if (!queued.empty()) {
    current = std::move(queued.front());
    queued.pop_front();
    return true;
  }
  return pull();
}

}  // namespace oskel::c
