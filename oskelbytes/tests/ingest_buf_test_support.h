/*
 * Gives the ingest buffer tests two ways to produce data: frames appended by hand to a byte
 * vector, which bypass the writer, and blocks written through the real writer. Hand-made bytes
 * reach disk through the whole-file write, and the whole-file read brings back what either route
 * stored. Failures in the block helper are thrown, so it also works outside a test body.
 */
#pragma once

// Helpers of the ingest buffer tests: whole-file bytes, hand-written frames and a block written
// in one call.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/ingest_buf/ingest_buf_writer.h"
#include "oskel/std/endian.h"

namespace oskel::bytes::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that can't be opened yields an empty vector, the same as an empty file.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, std::span<const std::uint8_t> b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Hand-written items of the layout.
inline void put_ident(Bytes& out, std::uint64_t ident) { put_le64(out, ident); }
// The header takes 1 + 8 + 8 + 4 = 21 bytes, with the low half of the timestamp first, so a 4-byte
// payload makes a 25-byte record. No end marker is added here.
inline void put_record(Bytes& out, u128 ts, std::span<const std::uint8_t> payload) {
  out.push_back(0xEE);
  put_le64(out, static_cast<std::uint64_t>(ts));
  put_le64(out, static_cast<std::uint64_t>(ts >> 64));
  put_le32(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}
inline void put_record(Bytes& out, u128 ts, std::string_view payload) {
  put_record(out, ts,
             std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

inline constexpr std::uint64_t kKind1 = 0x196e57196e57196eull;
inline constexpr std::uint64_t kKind2 = 0x296e572962572962ull;

struct Rec {
  u128 ts;
  std::string payload;
};

// One block of records, committed (or aborted); the commit it returns.
inline IngestBufCommit write_block(const IngestBuf& buf, const std::vector<Rec>& recs,
                                   bool commit = true) {
  auto block = buf.begin_write();
  if (!block) throw std::runtime_error(block.error().debug());
  for (const Rec& r : recs) {
    auto w = block->write_record(
        std::span(reinterpret_cast<const std::uint8_t*>(r.payload.data()), r.payload.size()), r.ts);
    if (!w) throw std::runtime_error(w.error().debug());
  }
  auto c = commit ? block->commit_all() : block->abort();
  if (!c) throw std::runtime_error(c.error().debug());
  return *c;
}

// The explicit length keeps zero bytes inside the payload.
inline std::string as_text(std::span<const std::uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace oskel::bytes::testing
