#include "oskel/tl/console/statement_execution.h"

#include <string>

#include "oskel/oskel/query/begin_query.h"
#include "oskel/runtime/alloc.h"

namespace oskel::tl {

using value::RowAnswer;

namespace {

// Decodes one data-frame row into the reader and hands the values to `take`; the reader's
// values are cleared whatever happened.
template <class Take>
Result<RowAnswer> decode_frame(value::DataFrameRowReader& reader, const value::EncodedRow& row,
                               Take&& take) {
  struct Clear {
    std::vector<value::Value>& values;
    ~Clear() { values.clear(); }
  } clear{reader.values};
  value::TapePool::Cursor cursor = reader.pool.cursor();
  std::span<const value::Value> values =
      OSKEL_TRY(value::dataframe_read_row(row.bytes(), cursor, reader.values));
  return take(values);
}

Result<void> run_to_end(const runtime::NamespaceHandle& store, std::string_view text,
                        value::RowSink& sink) {
  // A token that nothing cancels: a statement runs to its end.
  query::RunningQuery running =
      OSKEL_TRY(query::begin_query(store, text, runtime::CancellationToken()));
  // The pulls count their allocations on the query's own account, which the working-set check
  // of the root's tasks compares with the limit.
  runtime::ThreadAllocationAccount account;
  const runtime::AttachedAccount attached(account);
  while (true) {
    const value::StreamStep step = OSKEL_TRY(running.run_step(sink));
    if (step != value::StreamStep::Continue) break;
  }
  // Dropping the running query ends it and releases its root stream.
  return {};
}

}  // namespace

Result<RowAnswer> OutputRowSink::push_row(std::span<const value::Value> row) {
  OSKEL_TRY(output_->row(row));
  return RowAnswer::Continue;
}

Result<RowAnswer> OutputRowSink::push_encoded_row(value::EncodedRow&& row) {
  return decode_frame(reader_, row, [&](std::span<const value::Value> values) -> Result<RowAnswer> {
    OSKEL_TRY(output_->row(values));
    return RowAnswer::Continue;
  });
}

Result<RowAnswer> IngestResultSink::push_row(std::span<const value::Value>) {
  return RowAnswer::Continue;
}

Result<RowAnswer> IngestResultSink::push_encoded_row(value::EncodedRow&& row) {
  return decode_frame(reader_, row, [](std::span<const value::Value>) -> Result<RowAnswer> {
    return RowAnswer::Continue;
  });
}

Result<void> execute_statement_in_span(query::StoreSpan& span,
                                       const runtime::NamespaceHandle& store, std::string_view text,
                                       value::RowSink& sink) {
  span.enter();
  Result<void> outcome = run_to_end(store, text, sink);
  if (!outcome) span.record("error", outcome.error().full_message());
  span.complete();
  span.exit();
  return outcome;
}

Result<void> execute_statement(const runtime::NamespaceHandle& store, std::string_view text,
                               value::RowSink& sink) {
  query::StoreSpan span("execute {query}", "query", std::string(text));
  return execute_statement_in_span(span, store, text, sink);
}

Result<void> execute_statement(const runtime::NamespaceHandle& store, std::string_view text) {
  IngestResultSink sink;
  return execute_statement(store, text, sink);
}

}  // namespace oskel::tl
