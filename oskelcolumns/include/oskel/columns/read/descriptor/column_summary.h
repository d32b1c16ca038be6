#pragma once

// What is known of a column from its descriptor alone, without reading a data stream, and the
// row that the system table `sys_columns` shows for one column of a column span.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/bytes/persistent/column_span/column_span_format.h"
#include "oskel/columns/read/descriptor/column_descriptor.h"
#include "oskel/columns/read/stream/stream_cursor.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"
#include "oskel/value/value/value.h"

namespace oskel::columns {

struct ColumnSummary {
  std::optional<std::uint64_t> count;
  std::optional<std::uint64_t> cardinality;
  // The data streams with their lengths: "values", "text", "lengths", "offsets", "present",
  // "present_{i}" for split parts.
  std::vector<std::pair<std::string, std::uint64_t>> streams;
  std::optional<Decimal> minimum;
  std::optional<Decimal> maximum;
  std::optional<JsonValueTypes> types;
  // Absent for `Unspecified`.
  std::optional<Monotonicity> monotonicity;
};

ColumnSummary summarize(const ColumnDescriptor& descriptor);

// The text of a column path in messages and `sys_columns`: "sequence(id())", "timestamp(id())",
// "sys('{name}')" for a system column; the expression-language accessor of a user path's
// segments from the current document.
std::string column_path_text(const bytes::ColumnPath& path);

// The members of a `sys_columns` row, in the order they are produced.
inline constexpr std::string_view kSysColumnsMembers[] = {
    "file_id", "name",        "encoding",     "size_bytes", "count",  "min",
    "max",     "cardinality", "monotonicity", "types",      "streams"};

// The `sys_columns` row of one column: an object with the members `wanted` names (every member
// when none is given). `file_id` is the span's id; `cursor` is at position 0 of the column's
// descriptor stream. The descriptor is decoded whatever is wanted: a broken descriptor fails the
// row with "inspect encoding of column {}" (its kind unreadable) or "read {} descriptor for
// column {}" around the decoding error. A kind outside 1 to 12 is shown as its number.
Result<value::Value> describe_column_descriptor(
    u128 file_id, const bytes::ColumnPath& path, StreamCursor cursor,
    std::optional<std::span<const std::string_view>> wanted);

}  // namespace oskel::columns
