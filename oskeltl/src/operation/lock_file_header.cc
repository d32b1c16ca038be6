/*
 * Classifies a file by its size and its first eight bytes, so that a caller can tell a store's
 * lock file from a foreign or too short file without reading the rest.
 */
#include "oskel/tl/operation/lock_file_header.h"

#include <algorithm>

#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/std/byte_reader.h"
#include "oskel/std/platform/mapped_region.h"
#include "oskel/tl/data/data_files.h"
#include "oskel/tl/utility_error.h"

namespace oskel::tl {

namespace {
inline constexpr ErrorDomain kLockFileHeaderDomain{"lock file header", ErrorCategory::kIo};
using LockFileHeaderError = StoreFileError<kLockFileHeaderDomain>;
}  // namespace

Result<LockFileHeader> read_lock_file_header(const std::filesystem::path& path) {
  auto probe = OSKEL_TRY(probe_file(path));
  LockFileHeader header;
  header.size = probe.stat.size;
  // Only the identifier's bytes are needed; an empty file cannot be mapped and holds none.
  if (header.size < 8) {
    header.kind = LockFileHeader::Kind::TooShort;
    return header;
  }
  auto view = platform::MappedRegion::map_file_prefix(path, 8);
  if (!view) {
    return fail(LockFileHeaderError::path_io(path, std::move(view).error()));
  }
  ByteReader r(std::span(view->data(), static_cast<std::size_t>(view->size())));
  // The size was probed before the file was mapped, so the file may have shrunk since; a short
  // read gets the same answer as a short file.
  const auto read = r.le64();
  if (!read) {
    header.kind = LockFileHeader::Kind::TooShort;
    return header;
  }
  const std::uint64_t value = *read;
  if (value == bytes::FileIdentifier::value(bytes::FileIdentifierKind::StoreRoot)) {
    header.kind = LockFileHeader::Kind::LockIdentifier;
  } else {
    header.kind = LockFileHeader::Kind::OtherIdentifier;
    // Set for this kind alone, so a reader of the header must look at the kind first.
    header.identifier = value;
  }
  return header;
}

}  // namespace oskel::tl
