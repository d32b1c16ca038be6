#pragma once

// Opening single data files of a store without opening the store: a file's metadata with its
// path kept for the error, a stable span reader over one `.span` file, an existing ingest buffer,
// and the kind a file's 8-byte identifier names.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/bytes/persistent/hit_selection.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buffer.h"
#include "oskel/bytes/persistent/stable_span/stable_span_reader.h"
#include "oskel/std/error.h"
#include "oskel/std/platform/file.h"
#include "oskel/std/platform/fs.h"
#include "oskel/tl/utility_error.h"

namespace oskel::tl {

struct FileProbe {
  platform::FileStat stat;
  std::filesystem::path path;
};

// The file's metadata (following links); an error names the path.
Result<FileProbe> probe_file(const std::filesystem::path& path);

// A reader over the whole span file of `size` bytes: maps it and checks its identifier (kind 4,
// the older kind 3 accepted). Errors name the path.
Result<bytes::StableSpanReader> open_stable_span_file(const std::filesystem::path& path,
                                                      std::uint64_t size,
                                                      bytes::HitSelection selection, bool backward);

// The shared handle of an existing ingest buffer, opened for reading up to the end of its last
// whole block: the file is flushed to disk first. Nothing is written to the file.
Result<std::shared_ptr<bytes::IngestBufShared>> open_ingest_buf_file(
    const std::filesystem::path& path);

// The kind named by the first 8 bytes of an open file; a short read or an unknown value fails.
Result<bytes::FileIdentifierKind> read_file_kind(const platform::File& file);

}  // namespace oskel::tl
