#include "oskel/oskel/cluster/protocol/edges/edge_payload.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "oskel/oskel/cluster/cluster_error.h"
#include "oskel/std/byte_reader.h"
#include "oskel/std/endian.h"
#include "oskel/std/panic.h"
#include "oskel/json/utf8.h"
#include "oskel/value/json/dataframe.h"

namespace oskel::cluster::edges {

namespace {

void append_port_id(std::string& out, u128 id) {
  for (int i = 15; i >= 0; --i) out += static_cast<char>(static_cast<std::uint8_t>(id >> (8 * i)));
}

u128 load_port_id(std::span<const std::uint8_t> bytes) {
  u128 id = 0;
  for (const std::uint8_t b : bytes) id = (id << 8) | b;
  return id;
}

// The bytes of a text, for the byte reader.
ByteReader reader_of(std::string_view text) { return ByteReader(std::span(text)); }

// True when `body` (a JSON string's text between its quotation marks) holds no quotation mark,
// backslash or control byte and is valid UTF-8: its value is the text itself and writes back
// unescaped. Sixteen bytes at a time, the last block overlapping the one before it; only a text
// with a byte of 0x80 or above is looked at again, for its UTF-8.
bool plain_string_body(std::string_view body) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(body.data());
  const std::size_t n = body.size();
  if (n < 16) {
    bool high = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (p[i] < 0x20 || p[i] == '"' || p[i] == '\\') return false;
      high = high || p[i] >= 0x80;
    }
    return !high || json::is_valid_utf8(body);
  }
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1F);
  __m128i odd = _mm_setzero_si128();
  __m128i high = _mm_setzero_si128();
  const auto look = [&](const std::uint8_t* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // Unsigned: a byte is a control byte when the smaller of it and 0x1F is itself.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, below_space), v);
    odd = _mm_or_si128(odd, _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote),
                                                               _mm_cmpeq_epi8(v, backslash))));
    high = _mm_or_si128(high, v);
  };
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) look(p + i);
  if (i < n) look(p + n - 16);
  if (_mm_movemask_epi8(odd) != 0) return false;
  return _mm_movemask_epi8(high) == 0 || json::is_valid_utf8(body);
}

// The text between the quotation marks of a plain string column at `r` (a JSON column whose text
// is a string that `plain_string_body` takes as it is), the reader past the column. None for any
// other column, or one whose bytes are not all there. Inline, so that the reader of the busiest
// loop below stays in registers.
[[gnu::always_inline]] inline std::optional<std::string_view> plain_string_column(ByteReader& r) {
  const auto tag = r.u8();
  if (!tag || *tag != value::kDataFrameJsonColumn) return std::nullopt;
  const auto len = r.le32();
  if (!len || *len < 2) return std::nullopt;
  const auto text = r.bytes(*len);
  if (!text || text->front() != '"' || text->back() != '"') return std::nullopt;
  const std::string_view inner(reinterpret_cast<const char*>(text->data()) + 1, *len - 2);
  if (!plain_string_body(inner)) return std::nullopt;
  return inner;
}

// One column of a measured row at `pos`: its value, made independent, and the column's length.
// Anything but a plain string goes through the data-frame reader.
Result<std::size_t> decode_column(std::string_view row, std::size_t pos,
                                  value::DataFrameRowReader& reader,
                                  std::vector<value::Value>& out) {
  ByteReader r = reader_of(row.substr(pos));
  if (const auto body = plain_string_column(r)) {
    out.push_back(value::Value::str(*body, false));
    return r.offset();
  }
  const std::size_t column = OSKEL_TRY(value::dataframe_row_len(row.substr(pos), 1));
  reader.values.clear();
  value::TapePool::Cursor cursor = reader.pool.cursor();
  const std::span<const value::Value> values =
      OSKEL_TRY(value::dataframe_read_row(row.substr(pos, column), cursor, reader.values));
  for (const value::Value& v : values) out.push_back(v.to_owned());
  reader.values.clear();
  return column;
}

// The most common row, every column a plain string, in one pass over its bytes to check and
// measure it and one to make it: the row (empty on entry) gets its values and the row's length is
// answered. Zero, with `row` left empty, when a column is of another kind or form or its bytes are
// not all there: the general reading then takes the row, with its checks and errors.
//
// The row is one block: a short text is held in its value, a longer one lies in the row's own
// storage past its values (the value a view of it, valid for as long as the row, wherever it
// moves), as the rows a local vertex sends hold theirs. A block per text besides the row's would
// double the allocations of the receiving node's busiest loop.
std::size_t decode_plain_row(std::string_view body, std::uint64_t columns,
                             std::vector<value::Value>& row) {
  if (columns == 0) return 0;
  ByteReader r = reader_of(body);
  std::size_t carried = 0;
  for (std::uint64_t c = 0; c < columns; ++c) {
    const auto inner = plain_string_column(r);
    if (!inner) return 0;
    if (inner->size() > value::ShortStr::kInlineCapacity) carried += inner->size();
  }
  const std::size_t pos = r.offset();
  const std::size_t extra = (carried + sizeof(value::Value) - 1) / sizeof(value::Value);
  row.reserve(columns + extra);
  // Storage the row holds past its values (never handed out as values). The columns' headers
  // lie within the bytes the pass above measured: they are read again without checks.
  char* storage = reinterpret_cast<char*>(row.data() + columns);
  for (std::size_t at = 0; at < pos;) {
    const std::size_t len = load_le<std::uint32_t>(body.data() + at + 1);
    const std::string_view inner(body.data() + at + 6, len - 2);
    if (inner.size() <= value::ShortStr::kInlineCapacity) {
      row.push_back(value::Value::inline_str(inner, false));
    } else {
      std::memcpy(storage, inner.data(), inner.size());
      row.push_back(value::Value::str_view(std::string_view(storage, inner.size()), false));
      storage += inner.size();
    }
    at += 5 + len;
  }
  return pos;
}

}  // namespace

void append_edge_header(std::string& out, const EdgeKey& key, bool done) {
  std::uint8_t flags = done ? kDoneFlag : 0;
  if (key.segment == 0) flags |= kNoSegmentFlag;
  out += static_cast<char>(flags);
  append_port_id(out, key.port_id);
  if (key.segment != 0) append_le(out, key.segment);
}

void write_edge_header(std::string& payload, const EdgeKey& key, bool done) {
  const std::size_t size = edge_header_size(key.segment);
  if (payload.size() < size) panic("an edge payload leaves room for its header");
  std::string header;
  header.reserve(size);
  append_edge_header(header, key, done);
  std::copy(header.begin(), header.end(), payload.begin());
}

std::string encode_edge_payload(const EdgeKey& key, bool done,
                                std::span<const std::string> encoded_rows) {
  std::size_t size = edge_header_size(key.segment);
  for (const std::string& row : encoded_rows) size += row.size();
  std::string out;
  out.reserve(size);
  append_edge_header(out, key, done);
  for (const std::string& row : encoded_rows) out += row;
  return out;
}

std::string encode_empty_rows_payload(const EdgeKey& key, bool done, std::uint64_t count) {
  if (count > 0xFFFF'FFFFull) panic("an edge batch holds more rows than a count can carry");
  std::string out;
  out.reserve(edge_header_size(key.segment) + kEmptyRowsBodySize);
  append_edge_header(out, key, done);
  out += static_cast<char>(kEmptyRowsTag);
  append_le(out, static_cast<std::uint32_t>(count));
  return out;
}

Result<EdgePayloadHeader> parse_edge_payload_header(std::string_view payload) {
  ByteReader r = reader_of(payload);
  const auto flags = r.u8();
  const auto port_id = r.bytes(16);
  if (!flags || !port_id) return fail(ClusterError::edge_header_too_small().to_error());
  if (*flags > (kDoneFlag | kNoSegmentFlag)) return fail(ClusterError::edge_flags().to_error());
  EdgePayloadHeader header;
  header.done = (*flags & kDoneFlag) != 0;
  header.key.port_id = load_port_id(*port_id);
  if ((*flags & kNoSegmentFlag) == 0) {
    const auto segment = r.le64();
    if (!segment) return fail(ClusterError::edge_header_too_small().to_error());
    header.key.segment = *segment;
  }
  header.size = r.offset();
  return header;
}

Result<void> split_edge_rows(std::string_view body, std::uint64_t columns,
                             std::vector<std::string_view>& rows) {
  while (!body.empty()) {
    const std::size_t len = OSKEL_TRY(value::dataframe_row_len(body, columns));
    if (len == 0 || len > body.size()) panic("a row length lies within its bytes");
    rows.push_back(body.substr(0, len));
    body.remove_prefix(len);
  }
  return {};
}

Result<void> decode_edge_rows(std::string_view body, std::uint64_t columns,
                              std::vector<std::vector<value::Value>>& rows) {
  std::optional<value::DataFrameRowReader> reader;
  while (!body.empty()) {
    std::vector<value::Value> values;
    if (const std::size_t len = decode_plain_row(body, columns, values); len != 0) {
      rows.push_back(std::move(values));
      body.remove_prefix(len);
      continue;
    }
    values.reserve(columns);
    const std::size_t len = OSKEL_TRY(value::dataframe_row_len(body, columns));
    if (len == 0 || len > body.size()) panic("a row length lies within its bytes");
    const std::string_view row = body.substr(0, len);
    if (!reader) reader.emplace();
    for (std::size_t pos = 0; pos < row.size();) {
      pos += OSKEL_TRY(decode_column(row, pos, *reader, values));
    }
    rows.push_back(std::move(values));
    body.remove_prefix(len);
  }
  return {};
}

Result<std::uint32_t> read_empty_rows_count(std::string_view body) {
  ByteReader r = reader_of(body);
  const auto tag = r.u8();
  const auto count = r.le32();
  if (!tag || !count || !r.at_end()) {
    return fail(ClusterError::edge_count_size(body.size()).to_error());
  }
  if (*tag != kEmptyRowsTag) return fail(ClusterError::edge_count_type(*tag).to_error());
  return *count;
}

std::array<std::uint8_t, kReadyEventSize> encode_ready_event(const EdgeKey& key) {
  std::array<std::uint8_t, kReadyEventSize> out{};
  for (int i = 0; i < 16; ++i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(key.port_id >> (8 * (15 - i)));
  }
  store_le(out.data() + 16, key.segment);
  return out;
}

Result<EdgeKey> parse_ready_event(std::span<const std::uint8_t> bytes) {
  ByteReader r(bytes);
  const auto port_id = r.bytes(16);
  const auto segment = r.le64();
  if (!port_id || !segment || !r.at_end()) {
    return fail(ClusterError::invalid_ready_response().to_error());
  }
  return EdgeKey{load_port_id(*port_id), *segment};
}

}  // namespace oskel::cluster::edges
