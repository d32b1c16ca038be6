#pragma once

// The beginning of an ingest buffer file: the 8-byte identifier of kind 1, or of kind 2, whose
// byte 8 may begin a meta section (0x33, length u32, then that many bytes of meta records). The
// blocks begin after the identifier, or after the meta section where there is one. A kind-2 file
// whose byte 8 is anything else has no meta section: its blocks begin at 8.

#include <cstddef>
#include <cstdint>
#include <span>

#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_errors.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

struct IngestBufHeader {
  static constexpr std::size_t kIdentLen = 8;
  // Where a meta section begins.
  static constexpr std::size_t kMetaAt = kIdentLen;
  // The kinds an ingest buffer file may be besides the current one (kind 2).
  static constexpr FileIdentifierKind kCurrentKind = FileIdentifierKind::IngestBufWithMeta;
  static constexpr FileIdentifierKind kOlderKinds[] = {FileIdentifierKind::IngestBuf};

  FileIdentifierKind kind = kCurrentKind;
  // The meta records [meta_start, meta_end); empty without a meta section.
  std::uint64_t meta_start = kMetaAt;
  std::uint64_t meta_end = kMetaAt;
  std::uint64_t body_start = kIdentLen;

  // The meta records within the file's bytes.
  std::span<const std::uint8_t> meta(std::span<const std::uint8_t> file) const {
    return file.subspan(static_cast<std::size_t>(meta_start),
                        static_cast<std::size_t>(meta_end - meta_start));
  }

  // Whether the identifier at the start of `bytes` names an ingest buffer of either kind.
  static Result<FileIdentifierKind, FileIdentifierError> check_ident(
      std::span<const std::uint8_t> bytes);
  // The beginning of the file whose bytes (or first bytes) are `bytes`; damage as the whole-file
  // scan reports it: an identifier that is missing or names no ingest buffer, a meta section
  // whose length or records are cut off.
  static Result<IngestBufHeader, IngestBufCorruption> parse(std::span<const std::uint8_t> bytes);
};

}  // namespace oskel::bytes
