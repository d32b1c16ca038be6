#pragma once

// Data files written by hand from their layouts, for the tests of the commands that read single
// files: records stored under each compression scheme (and damaged on purpose), ingest buffers
// and stable spans with a compression meta record.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/bytes/persistent/crc32c.h"
#include "oskel/std/endian.h"
#include "oskel/std/u128.h"

namespace oskel::tl::testing::hand_written {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline void append(Bytes& out, const Bytes& more) {
  out.insert(out.end(), more.begin(), more.end());
}

inline std::uint32_t crc_of(std::string_view text) {
  return bytes::crc32c(text.data(), text.size());
}

// How a record's text is stored under each compression scheme, and the same record damaged.
enum class Scheme : std::uint8_t { Uncompressed = 1, Snappy = 2, Jz = 3 };

// The compression meta value: the scheme byte, and for jz1 a dictionary blob with no fragments
// and no hit map (its trailing u32 hit map length 0).
inline Bytes compression_value(Scheme scheme) {
  Bytes v{static_cast<std::uint8_t>(scheme)};
  if (scheme == Scheme::Jz) put_le32(v, 0);
  return v;
}

// The meta records of a file: one compression record, tag 0xC055C055, holding `value`.
inline Bytes compression_meta_of(const Bytes& value) {
  Bytes meta;
  put_le32(meta, 0xC055C055u);
  put_le32(meta, static_cast<std::uint32_t>(value.size()));
  append(meta, value);
  return meta;
}

inline Bytes compression_meta(Scheme scheme) {
  return compression_meta_of(compression_value(scheme));
}

// A jz1 compression value whose dictionary holds `fragments` (each a u16 length and its bytes)
// and an empty hit map, so that nothing is found by lookup and offsets still resolve.
inline Bytes jz_value_with_fragments(const std::vector<std::string_view>& fragments) {
  Bytes v{static_cast<std::uint8_t>(Scheme::Jz)};
  for (std::string_view f : fragments) {
    put_le16(v, static_cast<std::uint16_t>(f.size()));
    append(v, bytes_of(f));
  }
  put_le32(v, 0);
  return v;
}

enum class Damage : std::uint8_t { None, Crc, SnappyChunkType, SnappyChunkLength, JzHeaderZeroed };

// One record's stored payload (texts are shorter than 256 bytes).
inline Bytes stored_payload(Scheme scheme, std::string_view text, Damage damage) {
  Bytes out;
  switch (scheme) {
    case Scheme::Uncompressed:
      // CRC-32C of the text, then the text.
      put_le32(out, crc_of(text) ^ (damage == Damage::Crc ? 1u : 0u));
      append(out, bytes_of(text));
      break;
    case Scheme::Snappy: {
      // One chunk of type 1 (the bytes themselves): type, 3-byte length of what follows the
      // head, the masked CRC-32C of the text, the text.
      const std::uint32_t c = crc_of(text);
      const std::uint32_t masked = ((c >> 15) | (c << 17)) + 0xA282EAD8u;
      const std::uint32_t len = static_cast<std::uint32_t>(text.size()) + 4 +
                                (damage == Damage::SnappyChunkLength ? 100 : 0);
      out.push_back(damage == Damage::SnappyChunkType ? 0x7f : 0x01);
      out.push_back(static_cast<std::uint8_t>(len));
      out.push_back(static_cast<std::uint8_t>(len >> 8));
      out.push_back(static_cast<std::uint8_t>(len >> 16));
      put_le32(out, masked ^ (damage == Damage::Crc ? 1u : 0u));
      append(out, bytes_of(text));
      break;
    }
    case Scheme::Jz:
      // Header 0x88 | 1 and the one-byte length, one inline run (0x70 | 1, its one-byte length,
      // the text), the CRC-32C of the text.
      out.push_back(damage == Damage::JzHeaderZeroed ? 0x00 : 0x89);
      out.push_back(damage == Damage::JzHeaderZeroed ? 0x00
                                                     : static_cast<std::uint8_t>(text.size()));
      out.push_back(0x71);
      out.push_back(static_cast<std::uint8_t>(text.size()));
      append(out, bytes_of(text));
      put_le32(out, crc_of(text) ^ (damage == Damage::Crc ? 1u : 0u));
      break;
  }
  return out;
}

struct HandRecord {
  std::uint64_t ticks;
  Bytes payload;
};

// An ingest buffer with meta records: its identifier, the meta section (0x33, u32 length, the
// records), then one block of records (0xEE, timestamp low and high u64, u32 length, payload)
// ended by the commit marker 0xCC. An event's key holds its ticks in the high 64 bits.
inline Bytes ingest_buf_file_with_meta(const Bytes& meta, const std::vector<HandRecord>& records) {
  Bytes b;
  put_le64(b, 0x296E572962572962ull);
  b.push_back(0x33);
  put_le32(b, static_cast<std::uint32_t>(meta.size()));
  append(b, meta);
  for (const HandRecord& r : records) {
    b.push_back(0xEE);
    put_le64(b, 0);
    put_le64(b, r.ticks);
    put_le32(b, static_cast<std::uint32_t>(r.payload.size()));
    append(b, r.payload);
  }
  b.push_back(0xCC);
  return b;
}

// A stable span with meta records: its identifier, the meta frame (0x21, u32 length, the
// records, zeros to the end of the first 4096-byte page), then event frames (0x4B, u128
// timestamp, u16 length, payload, u32 length of the whole frame); these small frames need no
// padding.
inline Bytes stable_span_file_with_meta(const Bytes& meta, const std::vector<HandRecord>& records) {
  Bytes b;
  put_le64(b, 0x67AB1E67AB1E67A2ull);
  b.push_back(0x21);
  put_le32(b, static_cast<std::uint32_t>(meta.size()));
  append(b, meta);
  b.resize(4096, 0);
  for (const HandRecord& r : records) {
    b.push_back(0x4B);
    put_le128(b, make_u128(r.ticks, 0));
    put_le16(b, static_cast<std::uint16_t>(r.payload.size()));
    append(b, r.payload);
    put_le32(b, static_cast<std::uint32_t>(23 + r.payload.size()));
  }
  return b;
}

inline Bytes ingest_buf_file(Scheme scheme, const std::vector<HandRecord>& records) {
  return ingest_buf_file_with_meta(compression_meta(scheme), records);
}

inline Bytes stable_span_file(Scheme scheme, const std::vector<HandRecord>& records) {
  return stable_span_file_with_meta(compression_meta(scheme), records);
}

inline void write_bytes(const std::filesystem::path& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace oskel::tl::testing::hand_written
