#pragma once

// Running one statement against an assembled store into a row sink chosen by the caller: the
// console commands give it their outputs, others a sink that drops the rows (`IngestResultSink`,
// for statements such as "exec sp_force_coalesce_all()" whose rows nobody reads). The query
// runs inside a store span "execute {query}" (property `query`, the failure text as `error`),
// within which the query start opens its own "begin {query}" span; its root row stream is
// pulled to the end on the calling thread while its jobs run on the store's workers. Nothing
// cancels the statement.

#include <string_view>
#include <vector>

#include "oskel/oskel/query/store_span.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/std/error.h"
#include "oskel/tl/console/query_output.h"
#include "oskel/value/json/dataframe.h"

namespace oskel::tl {

// Hands every row to a console output: value rows as they are, data-frame rows decoded first (a
// row that does not decode ends the run with the decoding error). Never stops a run; an error
// of the output ends it.
class OutputRowSink final : public value::RowSink {
 public:
  explicit OutputRowSink(QueryOutput& output) : output_(&output) {}

  Result<value::RowAnswer> push_row(std::span<const value::Value> row) override;
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&& row) override;

 private:
  QueryOutput* output_;
  value::DataFrameRowReader reader_;
};

// Keeps nothing: value rows are dropped, data-frame rows decoded (a row that does not decode
// ends the run) and dropped.
class IngestResultSink final : public value::RowSink {
 public:
  Result<value::RowAnswer> push_row(std::span<const value::Value> row) override;
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&& row) override;

 private:
  value::DataFrameRowReader reader_;
};

// Runs `text` on `store` into `sink`: parse, validation, planning and run errors come back
// unchanged.
Result<void> execute_statement(const runtime::NamespaceHandle& store, std::string_view text,
                               value::RowSink& sink);
// The same run without a reader: the rows are decoded and dropped.
Result<void> execute_statement(const runtime::NamespaceHandle& store, std::string_view text);
// The body of `execute_statement`, run in `span` ("execute {query}"): enters it, records the
// error's text as `error` on failure, completes and exits it.
Result<void> execute_statement_in_span(query::StoreSpan& span,
                                       const runtime::NamespaceHandle& store, std::string_view text,
                                       value::RowSink& sink);

}  // namespace oskel::tl
