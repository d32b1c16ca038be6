#pragma once

// The whole-file scan of an ingest buffer: validates the file block by block and reports the
// first defect with the offset up to which the file is sound. It is strict where the read-state
// scan is lenient: a meta section only at offset 8 of a kind-2 file, no zero timestamps, no
// blocks without records, and a defect is reported rather than skipped.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>

#include "oskel/bytes/persistent/ingest_buf/ingest_buf_errors.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buffer.h"
#include "oskel/std/error.h"
#include "oskel/std/platform/file.h"
#include "oskel/std/platform/io_error.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

struct IngestBufScan {
  // Lowest and highest timestamp over the records passed (aborted blocks included).
  std::optional<std::pair<u128, u128>> timestamps;
  std::optional<IngestBufCorruptionInfo> corruption;  // none when the file is sound
  // A whole committed block was found after a defect in the blocks: the damage lies inside the
  // committed part, not in a tail that was never committed.
  bool committed_after_defect = false;
  std::uint64_t file_length = 0;
  std::uint64_t payload_bytes = 0;
  std::uint64_t commits = 0;
  std::uint64_t aborts = 0;
  std::uint64_t records = 0;
};

// Scans the bytes of a whole file (the file length is `bytes.size()`).
IngestBufScan scan_ingest_buffer_bytes(std::span<const std::uint8_t> bytes);
// Maps the file and scans it; an I/O failure (metadata or mapping) is returned instead. With a
// `limit` only the file's first `limit` bytes are mapped and scanned, as if the file ended there
// (a file shorter than that fails to map).
Result<IngestBufScan, IoErrorPath> scan_ingest_buffer_file(
    const std::filesystem::path& path, std::optional<std::uint64_t> limit = std::nullopt);

// Where the first whole committed block after a defect at `at` begins: a chain of sound records
// ending in a commit marker, starting right after the defect or right after an end marker; none
// when no such block follows.
std::optional<std::uint64_t> first_committed_block_after(std::span<const std::uint8_t> bytes,
                                                         std::uint64_t at);

// How far the scanned bytes hold the buffer: all of them when they are sound, else the end of
// the last whole block before the first defect. A writer appends a block before it writes the
// block's end marker and syncs only at that marker, so a crash can leave the file ending inside a
// block, and a power cut can leave zeros or stale bytes in the pages after the last sync; nothing
// past the last whole block was ever committed, so it is not part of the buffer. Damage that a
// crash cannot leave is corruption, none: a damaged header or meta section, or a defect with a
// whole committed block after it.
std::optional<std::uint64_t> ingest_buffer_committed_end(const IngestBufScan& scan);

// Opens the buffer at `path` for further writing over `scan`, the scan of the file's bytes the
// caller already holds (the bytes it has just written there), as
// `IngestBuf::open_writable_unsynced` does over its own scan of the file: it spares reading them
// back.
Result<IngestBuf, IngestBufError> open_scanned_ingest_buf(const std::filesystem::path& path,
                                                          const IngestBufScan& scan);

// The same over `written`, the file the caller has just created at `path` and written `bytes`
// to (the copy of a whole buffer), positioned at their end: the file stays open as the buffer's
// writer. Bytes that do not end with their last whole block, or do not begin with an identifier
// a reopen accepts, are handed to `open_scanned_ingest_buf`, which reopens the file, so that such
// a copy ends as it would there.
Result<IngestBuf, IngestBufError> adopt_scanned_ingest_buf(const std::filesystem::path& path,
                                                           platform::File written,
                                                           std::span<const std::uint8_t> bytes,
                                                           const IngestBufScan& scan);

}  // namespace oskel::bytes
