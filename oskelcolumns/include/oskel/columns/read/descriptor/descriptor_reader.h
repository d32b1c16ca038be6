#pragma once

// Decoding descriptor streams (layout in column_descriptor.h). Each operation reads through the
// cursor from position 0 of the column's descriptor stream and stops at the first failure, so
// nothing is returned half-decoded.

#include <cstdint>

#include "oskel/columns/read/descriptor/column_descriptor.h"
#include "oskel/columns/read/stream/stream_cursor.h"
#include "oskel/std/error.h"

namespace oskel::columns {

// The whole descriptor. A kind outside 1 to 11 is "unknown encoding {}" (12 included: the
// statistics record is no descriptor).
Result<ColumnDescriptor> read_column_descriptor(StreamCursor cursor);

// The rest of a descriptor of `kind` (1 to 11), its kind already taken. A kind 4 descriptor
// without presence stream whose maximum fits 64 bits decodes to the dense form.
Result<ColumnDescriptor> read_descriptor_body(EncodingKind kind, StreamCursor& cursor);

struct StatisticsRecord {
  std::uint64_t row_count = 0;
  // Bytes of presence streams the span builder referenced again instead of writing them; 0 when
  // the record ends after the row count.
  std::uint64_t reused_presence_bytes = 0;
  friend bool operator==(const StatisticsRecord&, const StatisticsRecord&) = default;
};

// The statistics record of the `sys` column "statistics": "unknown marker {}" unless it starts
// with 12.
Result<StatisticsRecord> read_statistics_record(StreamCursor cursor);
// The same, with the marker already taken.
Result<StatisticsRecord> read_statistics_body(StreamCursor& cursor);

}  // namespace oskel::columns
