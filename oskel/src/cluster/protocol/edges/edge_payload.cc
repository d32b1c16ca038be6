#include "oskel/oskel/cluster/protocol/edges/edge_payload.h"

#include <algorithm>

#include "oskel/oskel/cluster/cluster_error.h"
#include "oskel/std/endian.h"
#include "oskel/std/panic.h"
#include "oskel/value/json/dataframe.h"

namespace oskel::cluster::edges {

namespace {

void append_port_id(std::string& out, u128 id) {
  for (int i = 15; i >= 0; --i) out += static_cast<char>(static_cast<std::uint8_t>(id >> (8 * i)));
}

template <class B>
u128 load_port_id(const B* p) {
  u128 id = 0;
  for (int i = 0; i < 16; ++i) id = (id << 8) | static_cast<std::uint8_t>(p[i]);
  return id;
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
  if (payload.size() < kShortHeaderSize) {
    return fail(ClusterError::edge_header_too_small().to_error());
  }
  const auto flags = static_cast<std::uint8_t>(payload[0]);
  if (flags > (kDoneFlag | kNoSegmentFlag)) return fail(ClusterError::edge_flags().to_error());
  EdgePayloadHeader header;
  header.done = (flags & kDoneFlag) != 0;
  header.key.port_id = load_port_id(payload.data() + 1);
  if ((flags & kNoSegmentFlag) != 0) {
    header.size = kShortHeaderSize;
    return header;
  }
  if (payload.size() < kLongHeaderSize) {
    return fail(ClusterError::edge_header_too_small().to_error());
  }
  header.key.segment = load_le<std::uint64_t>(payload.data() + kShortHeaderSize);
  header.size = kLongHeaderSize;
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

Result<std::uint32_t> read_empty_rows_count(std::string_view body) {
  if (body.size() != kEmptyRowsBodySize) {
    return fail(ClusterError::edge_count_size(body.size()).to_error());
  }
  const auto tag = static_cast<std::uint8_t>(body[0]);
  if (tag != kEmptyRowsTag) return fail(ClusterError::edge_count_type(tag).to_error());
  return load_le<std::uint32_t>(body.data() + 1);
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
  if (bytes.size() != kReadyEventSize) {
    return fail(ClusterError::invalid_ready_response().to_error());
  }
  return EdgeKey{load_port_id(bytes.data()), load_le<std::uint64_t>(bytes.data() + 16)};
}

}  // namespace oskel::cluster::edges
