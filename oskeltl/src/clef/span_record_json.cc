/*
 * Turns series and stream span metadata into JSON objects whose members come in a fixed order. The
 * append functions add one object to the end of the caller's string and keep what it already
 * holds. The write functions build that same text in a local string and pass it to the stream in
 * one call, with no newline after it.
 */
#include "oskel/tl/clef/span_record_json.h"

#include <cerrno>
#include <string_view>

#include "oskel/json/escape.h"
#include "oskel/std/platform/io_error.h"
#include "oskel/value/json/write.h"

namespace oskel::tl {
namespace {

// The comma goes before a name, so only the member right after the opening brace passes `first`.
void name(std::string_view n, std::string& out, bool first = false) {
  if (!first) out.push_back(',');
  json::append_json_string(n, out);
  out.push_back(':');
}

// Must directly follow the opening brace, since its first name takes no comma; members added later
// rely on that.
void ranges(const auto& r, std::string& out) {
  name("logical_range_start", out, true);
  value::write_json_uint128(r.logical_range_start, out);
  name("logical_range_end", out);
  value::write_json_uint128(r.logical_range_end, out);
  name("physical_range_start", out);
  value::write_json_uint128(r.physical_range_start, out);
  name("physical_range_end", out);
  value::write_json_uint128(r.physical_range_end, out);
  name("file_name", out);
  json::append_json_string(r.file_name, out);
}

// The stream gives no cause, so any failure is reported as EIO, including one left from before
// this call. Nothing is flushed here.
Result<void> write_text(const std::string& text, std::ostream& out) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) return fail(io_error_from_errno(EIO));
  return {};
}

}  // namespace

void append_series_span_json(const bytes::SeriesSpanMetadata& record, std::string& out) {
  out.push_back('{');
  ranges(record, out);
  name("file_size", out);
  value::write_json_uint128(record.file_size, out);
  out.push_back('}');
}

Result<void> write_series_span_json(const bytes::SeriesSpanMetadata& record, std::ostream& out) {
  std::string text;
  append_series_span_json(record, text);
  return write_text(text, out);
}

void append_stream_span_json(const bytes::StreamSpanMetadata& record, std::string& out) {
  out.push_back('{');
  ranges(record, out);
  name("index_set", out);
  // Without a value the member is still written, as null, which keeps absent distinct from zero.
  if (record.index_set) {
    value::write_json_uint128(record.index_set->to_u128(), out);
  } else {
    out.append("null");
  }
  name("file_size", out);
  value::write_json_uint128(record.file_size, out);
  name("physical_count", out);
  value::write_json_uint128(record.physical_count, out);
  name("sequence_recover_max", out);
  if (record.sequence_recover_max) {
    value::write_json_uint128(*record.sequence_recover_max, out);
  } else {
    out.append("null");
  }
  out.push_back('}');
}

Result<void> write_stream_span_json(const bytes::StreamSpanMetadata& record, std::ostream& out) {
  std::string text;
  append_stream_span_json(record, text);
  return write_text(text, out);
}

}  // namespace oskel::tl
