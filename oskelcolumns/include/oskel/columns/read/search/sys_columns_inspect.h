#pragma once

// The describer of the `sys_columns` source (the `Inspect` of `ColumnInspectionStream`): every
// column of a column span, in the id index's order, becomes one row, the object
// `describe_column_descriptor` builds with the members the query asked for. The task's budget is
// checked at every index node. Answers true when the sink stopped.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "oskel/bytes/persistent/column_span/column_span_reader.h"
#include "oskel/columns/read/search/series_search_stream.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"
#include "oskel/value/json/row_stream.h"

namespace oskel::columns {

// The rows of one span's columns into `sink`: true when the sink stopped.
Result<bool> describe_span_columns(const bytes::ColumnSpanHandle& span, u128 file_id,
                                   runtime::TaskExecutionContext& task,
                                   std::optional<std::span<const std::string_view>> wanted,
                                   value::RowSink& sink);

class SysColumnsInspect {
 public:
  // `wanted`: the members to produce, none for all of them.
  SysColumnsInspect(runtime::TaskExecutionContext& task,
                    std::optional<std::vector<std::string_view>> wanted)
      : task_(&task), wanted_(std::move(wanted)) {}

  Result<bool> operator()(ColumnSpanSource& source, value::RowSink& sink) {
    DimensionSpan* span = source.reader();
    if (span == nullptr) return false;
    std::optional<std::span<const std::string_view>> wanted;
    if (wanted_) wanted = std::span<const std::string_view>(*wanted_);
    return describe_span_columns(span->handle(), source.file_id(), *task_, wanted, sink);
  }

 private:
  runtime::TaskExecutionContext* task_;
  std::optional<std::vector<std::string_view>> wanted_;
};

}  // namespace oskel::columns
