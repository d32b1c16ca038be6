#pragma once

// The full read of one ingest buffer file that the maintenance commands run: the whole-file scan
// (ingest_buf_scan.h) for the framing, then every record of every committed block taken as a read
// takes it, its payload decoded with the file's codec (whose checksums cover the payload) and its
// key compared with the tick the store's metadata gives the buffer. What it finds is sorted into
// what a read would meet (damage, each with the offset it begins at) and what an interrupted
// write left after the last committed block, which every read ignores.
//
// A record's key carries no checksum of its own: a changed key is found only where it leaves the
// buffer's tick, which a read would never return it from.
//
// Telling a cut-off committed block from an interrupted write: a writer grows a buffer only by
// whole writes of records and end markers, and a write cut short by a kill or a power cut stops
// at a page boundary; pages the system had not yet written back come back as zeros. A tail that
// ends right after a record, or at a page boundary, or whose defect lies in zeros that run back
// to a page boundary, is what an interrupted write leaves. Any other tail, and any defect before
// the length the metadata records as committed (the write head), is damage to committed blocks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "oskel/bytes/persistent/ingest_buf/ingest_buf_errors.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_scan.h"
#include "oskel/std/error.h"
#include "oskel/std/platform/io_error.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// What the store's metadata says of the buffer.
struct IngestBufExpectation {
  // The keys of the buffer's tick, [first, second).
  std::optional<std::pair<u128, u128>> keys;
  // The committed length the store resumes the buffer from, when it records one.
  std::optional<std::uint64_t> write_head;
};

// One record of a committed block: the offset of its header and the range of its payload.
struct IngestBufRecordPlace {
  std::uint64_t header = 0;
  std::uint64_t payload_start = 0;
  std::uint64_t payload_end = 0;
  u128 key = 0;
};

// One committed block as the verification saw it: where it begins and ends (past its end marker)
// and its records in file order. A block whose end marker was lost to a cut (`cut`) ends where
// its last whole record does.
struct IngestBufBlockPlace {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool cut = false;
  std::vector<IngestBufRecordPlace> records;
};

struct IngestBufVerification {
  IngestBufScan scan;
  // Damage in the framing that a read meets: a damaged header, a defect with a committed block
  // after it, a file shorter than its write head, or a tail that no interrupted write leaves.
  std::optional<IngestBufCorruptionInfo> framing;
  // Records of committed blocks that a read fails on or would return altered, in file order
  // (`CorruptPayload`, `OutOfBoundsTimestamp`); each recovers from the start of its block.
  std::vector<IngestBufCorruptionInfo> records;
  // What an interrupted write left after the last committed block.
  std::optional<IngestBufCorruptionInfo> tail;
  // The end of the last whole block that reads take in; bytes after it are the tail or damage.
  std::uint64_t committed_end = 0;
  // The committed blocks in file order (aborted ones are left out: no read returns them): those
  // before any damage, then the whole records of a block that damage cut off from its end marker
  // (marked `cut`), or, past damage with whole committed blocks after it, those blocks, the walk
  // taken up again at each.
  std::vector<IngestBufBlockPlace> blocks;
  // Whether `blocks` holds records past the framing damage.
  bool kept_past_damage = false;
  // The bytes of the identifier and meta section, which every block follows.
  std::uint64_t body_start = 8;

  bool damaged() const { return framing.has_value() || !records.empty(); }
};

// Verifies the bytes of a whole buffer file.
IngestBufVerification verify_ingest_buffer_bytes(std::span<const std::uint8_t> bytes,
                                                 const IngestBufExpectation& expected);
// Maps the file and verifies it; an I/O failure (metadata or mapping) is returned instead.
Result<IngestBufVerification, IoErrorPath> verify_ingest_buffer_file(
    const std::filesystem::path& path, const IngestBufExpectation& expected);

}  // namespace oskel::bytes
