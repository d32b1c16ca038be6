// Payloads and readiness events of the "edges" channel from a peer: the first byte picks the
// port's column count (0 for a port without columns), the rest is one payload. A header that
// reads writes back to one that reads the same; the rows decoded straight from the body are the
// rows the data-frame reader reads from the body's split, and the decoding stops where the split
// does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/oskel/cluster/protocol/edges/edge_payload.h"
#include "oskel/value/json/dataframe.h"

namespace {

using oskel::value::Value;

// Same kind and value; strings by their text and escape flag, wherever the text is held.
bool same_value(const Value& a, const Value& b) {
  if (a.is_absent() || b.is_absent()) return a.is_absent() && b.is_absent();
  if (a.is_string() || b.is_string()) {
    return a.is_string() && b.is_string() && a.as_str() == b.as_str() &&
           a.needs_escape() == b.needs_escape();
  }
  if (a.kind() != b.kind()) return false;
  return Value::eq(a, b);
}

void check_header(std::string_view payload) {
  using namespace oskel::cluster::edges;
  const auto header = parse_edge_payload_header(payload);
  if (!header) return;
  if (header->size > payload.size()) std::abort();
  const std::string again = encode_edge_payload(header->key, header->done, {});
  const auto reread = parse_edge_payload_header(again);
  if (!reread || reread->key != header->key || reread->done != header->done) std::abort();
  if (reread->size != again.size()) std::abort();
}

void check_rows(std::string_view body, std::uint64_t columns) {
  using namespace oskel::cluster::edges;
  std::vector<std::string_view> slices;
  const bool split = split_edge_rows(body, columns, slices).has_value();
  std::vector<std::vector<Value>> rows;
  const bool decoded = decode_edge_rows(body, columns, rows).has_value();
  oskel::value::DataFrameRowReader reader;
  std::size_t read = 0;
  for (std::string_view slice : slices) {
    reader.values.clear();
    oskel::value::TapePool::Cursor cursor = reader.pool.cursor();
    const auto values = oskel::value::dataframe_read_row(slice, cursor, reader.values);
    if (!values) break;
    if (read >= rows.size() || rows[read].size() != values->size()) std::abort();
    for (std::size_t c = 0; c < values->size(); ++c) {
      // Decoded values are owned; the reader's borrow from the row until made owned.
      if (!same_value(rows[read][c], (*values)[c].to_owned())) std::abort();
    }
    ++read;
  }
  // Every row the reader reads is a decoded row, and the decoding fails exactly where the split
  // or the reading of a split row does.
  if (rows.size() != read) std::abort();
  if (decoded != (split && read == slices.size())) std::abort();
}

void check_count(std::string_view body) {
  using namespace oskel::cluster::edges;
  const auto count = read_empty_rows_count(body);
  if (!count) return;
  const std::string again = encode_empty_rows_payload({}, false, *count);
  const auto reread = read_empty_rows_count(std::string_view(again).substr(kShortHeaderSize));
  if (!reread || *reread != *count) std::abort();
}

void check_ready(std::span<const std::uint8_t> bytes) {
  using namespace oskel::cluster::edges;
  const auto key = parse_ready_event(bytes);
  if (!key) return;
  const auto again = encode_ready_event(*key);
  const auto reread = parse_ready_event(again);
  if (!reread || *reread != *key) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint64_t columns = data[0] % 9;
  const std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
  check_header(payload);
  check_ready(std::span(data + 1, size - 1));
  const auto header = oskel::cluster::edges::parse_edge_payload_header(payload);
  // A body too short for a header is still a body to the row decoders.
  const std::string_view body = header ? payload.substr(header->size) : payload;
  if (columns == 0) {
    check_count(body);
  } else {
    check_rows(body, columns);
  }
  return 0;
}
