#pragma once

// The metadata records of a column span and of a stable span as compact JSON objects, for the
// export's record listing. Range bounds and ids are written as plain decimal numbers of up to 39
// digits; an absent index set or sequence bound is null. No line break is written; errors of the
// stream are I/O errors.

#include <ostream>
#include <string>

#include "oskel/bytes/store/metadata/metadata_records.h"
#include "oskel/std/error.h"

namespace oskel::tl {

// "logical_range_start", "logical_range_end", "physical_range_start", "physical_range_end",
// "file_name", "file_size", in this order.
void append_series_span_json(const bytes::SeriesSpanMetadata& record, std::string& out);
Result<void> write_series_span_json(const bytes::SeriesSpanMetadata& record, std::ostream& out);

// The four range bounds, "file_name", "index_set", "file_size", "physical_count",
// "sequence_recover_max", in this order.
void append_stream_span_json(const bytes::StreamSpanMetadata& record, std::string& out);
Result<void> write_stream_span_json(const bytes::StreamSpanMetadata& record, std::ostream& out);

}  // namespace oskel::tl
