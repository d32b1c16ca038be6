#pragma once

// The column span file (`.cols`): the immutable columnar file into which metric series are
// coalesced. All integers are little-endian. P is the position after the last data stream, L the
// length of the id index data, T the length of its CRC trailer.
//
//   offset 0                 8            identifier 0xC01033C01033C010 (file kind 9)
//   offset 8                 P - 8        data streams, back to back, in the order written
//   offset P                 7 - P mod 8  padding, each byte 0x9A (7 bytes when P is aligned)
//   offset P + 7 - P mod 8   1            index marker 0x1E
//   X = P + 8 - P mod 8      L            id index data (column_path_index.h); X is 8-aligned
//   X + L                    T            CRC trailer of the index data
//   X + L + T                8            u64 L
//
// A data stream is the marker byte 0x57, its data and its CRC trailer (crc_block.h, blocks of
// 16,384 bytes; an empty stream has no trailer). It is named by its `DataStreamId`: the file
// offset of its first data byte (one past the marker, so at least 9) and its data length.
//
// A column's streams come in file order with its descriptor stream last; the descriptor starts
// with a u64 encoding kind:
//   1-6   numeric: presence ref, values ref, u64 count, 16-byte min, 16-byte max, u8 monotonicity
//         (kind 1 + e, or 4 + e for the system columns, e = 0 unsigned, 1 signed, 2 decimal)
//   7, 9  dictionary: presence, offsets, lengths and text refs, u64 count, u64 distinct values,
//         kind 9 only: u8 types
//   8, 10 direct text: presence, lengths and text refs, u64 count, kind 10 only: u8 types
//   11    split: per split, u64 name length, name, stream ref, u64 count (to the end)
//   12    marker: u64 first, u64 second
// A stream reference is 16 bytes, the stream's (offset, len); 16 zero bytes mean no stream.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/bytes/persistent/crc_block.h"

namespace oskel::bytes {

inline constexpr std::uint8_t kColumnStreamMarker = 0x57;
inline constexpr std::uint8_t kColumnIndexMarker = 0x1E;
inline constexpr std::uint8_t kColumnPadding = 0x9A;
inline constexpr std::uint64_t kColumnBlockSize = kCrcBlockSize;
// The largest index length a file may state: 2^64 - 2^52 - 5.
inline constexpr std::uint64_t kColumnMaxIndexLen = 0xFFEFFFFFFFFFFFFBull;

inline constexpr std::uint64_t kEncodingMarker = 12;
inline constexpr std::uint64_t kEncodingSplit = 11;

// The trailer length of a stream or index of `len` data bytes: 0, 4, or 4 per block plus 4.
inline std::uint64_t column_trailer_len(std::uint64_t len) {
  return crc_block_trailer_len(len, kColumnBlockSize);
}

// A data stream of a column span: the offset of its first data byte and its data length.
struct DataStreamId {
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
  bool empty_id() const { return offset == 0 && len == 0; }
  // `DataStreamId { offset: 9, len: 24 }`
  std::string debug() const {
    return "DataStreamId { offset: " + std::to_string(offset) + ", len: " + std::to_string(len) +
           " }";
  }
  friend bool operator==(const DataStreamId&, const DataStreamId&) = default;
};

// A column's path as callers name it: a system column (one name) or a user column (the series
// value's path segments).
struct ColumnPath {
  enum class Kind : std::uint8_t { System, Path };
  Kind kind = Kind::Path;
  std::string name;               // System
  std::vector<std::string> path;  // Path

  static ColumnPath system(std::string name) { return {Kind::System, std::move(name), {}}; }
  static ColumnPath user(std::vector<std::string> segments) {
    return {Kind::Path, {}, std::move(segments)};
  }
  // Classifies the segments of an index path: `sys` and one valid UTF-8 name is a system column;
  // `usr` followed by valid UTF-8 segments (possibly none) is a user column; anything else is
  // not a column path.
  static std::optional<ColumnPath> system_prefix(std::span<const std::string_view> segments);

  // The text form used in messages: the system name, or the user segments joined by ".".
  std::string display() const;
  friend bool operator==(const ColumnPath&, const ColumnPath&) = default;
};

// The index segments of a column: `sys`, name, or `usr`, segments...
std::vector<std::string_view> encode_column_path(const ColumnPath& path);

}  // namespace oskel::bytes
