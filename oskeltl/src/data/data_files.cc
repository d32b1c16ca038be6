/*
 * Opens single data files by path and tells what kind of file one is. Each function hands failures
 * back as plain errors, which the export command then labels with the step that failed.
 */
#include "oskel/tl/data/data_files.h"

#include <array>
#include <cstddef>

#include "oskel/bytes/store/stream/read/lazy_ingest_buf.h"
#include "oskel/std/byte_reader.h"
#include "oskel/tl/utility_error.h"

namespace oskel::tl {

namespace {
inline constexpr ErrorDomain kDataFilesDomain{"data files", ErrorCategory::kIo};

// Adds the path to errors of calls that work on the file system.
Error with_path(const std::filesystem::path& path, Error cause) {
  return StoreFileError<kDataFilesDomain>::path_io(path, std::move(cause));
}
}  // namespace

Result<FileProbe> probe_file(const std::filesystem::path& path) {
  auto st = platform::stat_path(path);
  if (!st) return fail(with_path(path, std::move(st).error()));
  return FileProbe{*st, path};
}

Result<bytes::StableSpanReader> open_stable_span_file(const std::filesystem::path& path,
                                                      std::uint64_t size,
                                                      bytes::HitSelection selection,
                                                      bool backward) {
  bytes::StableSpanHandle handle;
  handle.path = path;
  handle.length = size;
  // From zero to the largest 128-bit number, the widest range the two fields can hold, so the
  // range itself narrows nothing; what is read is left to the selection.
  handle.physical_start = 0;
  handle.physical_end = ~u128{0};
  auto reader = bytes::StableSpanReader::open(handle, std::move(selection), backward);
  if (!reader) return fail(reader.error().to_error());
  return std::move(*reader);
}

Result<std::shared_ptr<bytes::IngestBufShared>> open_ingest_buf_file(
    const std::filesystem::path& path) {
  // Syncing comes first, and a failure ends the call before the buffer is opened, so no reading
  // starts on data that may not have reached the disk.
  if (auto synced = platform::sync_file_by_path(path); !synced) {
    return fail(with_path(path, std::move(synced).error()));
  }
  auto buf = bytes::open_ingest_buf_for_read(path);
  if (!buf) return fail(buf.error().to_error());
  return std::move(buf->shared);
}

Result<bytes::FileIdentifierKind> read_file_kind(const platform::File& file) {
  // The kind is decided from the first eight bytes alone.
  std::array<std::uint8_t, 8> ident{};
  OSKEL_TRY(file.read_exact_at(std::as_writable_bytes(std::span(ident)), 0));
  ByteReader r(ident);
  auto kind = bytes::FileIdentifier::read(r);
  if (!kind) return fail(kind.error().to_error());
  return *kind;
}

}  // namespace oskel::tl
