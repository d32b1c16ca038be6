/*
 * Turns the columns of one span into description values and pushes them to the sink as one-value
 * rows. The listing drives two callbacks: one builds a value from a column's reader, the other
 * hands it on and can end the listing.
 */
#include "oskel/columns/read/search/sys_columns_inspect.h"

#include "oskel/columns/read/descriptor/column_summary.h"
#include "oskel/columns/read/stream/stream_cursor.h"

namespace oskel::columns {

Result<bool> describe_span_columns(const bytes::ColumnSpanHandle& span, u128 file_id,
                                   runtime::TaskExecutionContext& task,
                                   std::optional<std::span<const std::string_view>> wanted,
                                   value::RowSink& sink) {
  // The listing result is used only for its error, so a stop asked for by the sink is remembered
  // here.
  bool stopped = false;
  auto describe = [&](const bytes::ColumnPath& path,
                      bytes::ColumnSpanReader& reader) -> Result<value::Value> {
    return describe_column_descriptor(file_id, path, StreamCursor(std::move(reader)), wanted);
  };
  auto stage = [&](value::Value row) -> Result<bool> {
    const value::RowAnswer answer =
        OSKEL_TRY(sink.push_row(std::span<const value::Value>(&row, 1)));
    if (answer == value::RowAnswer::Stop) {
      stopped = true;
      return false;
    }
    return true;
  };
  auto listed = bytes::list_span_columns(span, task, describe, stage);
  if (!listed) return fail(listed.error().to_error());
  return stopped;
}

}  // namespace oskel::columns
