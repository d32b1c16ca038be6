#pragma once

// The bytes of the "edges" channel. Both directions carry binary messages only.
//
// Payload (sender of rows to the node of the consuming port):
//   byte 0        flags: bit 0 "done" (the edge's last payload), bit 1 "segment left out";
//                 values above 3 are refused
//   bytes 1..16   port id, most significant byte first
//   bytes 17..24  segment, little-endian; present only when bit 1 is clear (segment 0 is always
//                 sent by leaving it out)
//   rest          the body: the data-frame encodings of the rows one after another, or, for rows
//                 without columns, 0xFE and the row count as a little-endian u32
//
// Readiness event (back to the sender, one per accepted payload that was not the last): exactly
// 24 bytes, the port id (most significant byte first) and the segment (little-endian).
//
// Everything read here comes from a peer: each length is checked before the bytes are read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/std/error.h"
#include "oskel/std/u128.h"
#include "oskel/value/value/value.h"

namespace oskel::cluster::edges {

inline constexpr std::string_view kEdgesChannel = "edges";
inline constexpr std::uint8_t kDoneFlag = 1;
inline constexpr std::uint8_t kNoSegmentFlag = 2;
inline constexpr std::size_t kShortHeaderSize = 17;
inline constexpr std::size_t kLongHeaderSize = 25;
inline constexpr std::size_t kReadyEventSize = 24;
inline constexpr std::uint8_t kEmptyRowsTag = 0xFE;
inline constexpr std::size_t kEmptyRowsBodySize = 5;
// A batch stops taking rows once it holds this many bytes (the first row alone may exceed it).
inline constexpr std::uint64_t kBatchByteLimit = 52'428'800;

// One incoming edge: a segment of an input port.
struct EdgeKey {
  u128 port_id = 0;
  std::uint64_t segment = 0;
  friend bool operator==(const EdgeKey&, const EdgeKey&) = default;
};

struct EdgeKeyHash {
  std::size_t operator()(const EdgeKey& k) const noexcept {
    const auto lo = static_cast<std::uint64_t>(k.port_id);
    const auto hi = static_cast<std::uint64_t>(k.port_id >> 64);
    return static_cast<std::size_t>((lo * 0x9E3779B97F4A7C15ull) ^ hi ^
                                    (k.segment * 0xC2B2AE3D27D4EB4Full));
  }
};

// The header size of a payload for `segment`.
constexpr std::size_t edge_header_size(std::uint64_t segment) {
  return segment == 0 ? kShortHeaderSize : kLongHeaderSize;
}

// Appends the header of a payload.
void append_edge_header(std::string& out, const EdgeKey& key, bool done);

// Writes the header of a payload over the first `edge_header_size(key.segment)` bytes of
// `payload`, which the rows follow.
void write_edge_header(std::string& payload, const EdgeKey& key, bool done);

// A payload of rows with columns: the header, then the rows' encodings as they are.
std::string encode_edge_payload(const EdgeKey& key, bool done,
                                std::span<const std::string> encoded_rows);
// A payload of `count` rows without columns. A count above 2^32 - 1 stops the program: batches
// never hold more than the edge's row limit.
std::string encode_empty_rows_payload(const EdgeKey& key, bool done, std::uint64_t count);

struct EdgePayloadHeader {
  EdgeKey key;
  bool done = false;
  std::size_t size = 0;
};

// The header of a received payload: "payload is too small to fit a header" when the bytes end
// before it does, "unrecognized flag value" for flags above 3.
Result<EdgePayloadHeader> parse_edge_payload_header(std::string_view payload);

// The rows of a body for a port of `columns` columns (1 or more), as slices of `body`. A row
// that does not decode ends the split with its error; the rows before it are in `rows`.
Result<void> split_edge_rows(std::string_view body, std::uint64_t columns,
                             std::vector<std::string_view>& rows);
// The rows of a body for a port of `columns` columns (1 or more), decoded into values that no
// longer refer to the body and appended to `rows`: each value as the data-frame reader reads it,
// made owned. A row that does not decode ends the decoding with its error; the rows before it are
// in `rows`. A row whose columns are all plain strings (no escape, no control byte, valid UTF-8) is
// copied straight from the body into one block: a short text is held in its value, a longer one in
// the row's own storage past its values, as a port row holds it (the value a view of it, valid for
// as long as the row, wherever the row moves). Any other row's vector is allocated once at its
// size, its values made owned.
Result<void> decode_edge_rows(std::string_view body, std::uint64_t columns,
                              std::vector<std::vector<value::Value>>& rows);
// The row count of a body for a port without columns: exactly 5 bytes ("expected a payload of 5
// bytes, but got {}"), the first 0xFE ("unexpected type; expected 254, got {}").
Result<std::uint32_t> read_empty_rows_count(std::string_view body);

std::array<std::uint8_t, kReadyEventSize> encode_ready_event(const EdgeKey& key);
// A received readiness event: exactly 24 bytes, else "invalid ready response".
Result<EdgeKey> parse_ready_event(std::span<const std::uint8_t> bytes);

}  // namespace oskel::cluster::edges
