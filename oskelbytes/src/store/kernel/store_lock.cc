#include "oskel/bytes/store/kernel/store_lock.h"

#include <array>
#include <cstdint>
#include <span>

#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/std/platform/io_error.h"

namespace oskel::bytes {

Result<StoreLock, StoreLockFileError> StoreLock::acquire(const std::filesystem::path& path) {
  // Created when missing, never truncated: an existing lock file keeps its identifier.
  auto file = platform::File::open(path, platform::OpenMode::kReadWriteCreate);
  if (!file) return fail(StoreLockFileError::could_not_acquire_lock(path, std::move(file).error()));
  // The whole file, on the open file description, so a second open in this process conflicts.
  if (auto locked = file->try_lock_exclusive(); !locked) {
    return fail(StoreLockFileError::could_not_acquire_lock(path, std::move(locked).error()));
  }

  const auto expected = FileIdentifierKind::StoreRoot;
  auto header_error = [&](FileIdentifierError e) {
    return fail(StoreLockFileError::invalid_file_header(path, e.to_error()));
  };
  std::array<std::uint8_t, 8> head{};
  auto got = file->read_at(std::as_writable_bytes(std::span(head)), 0);
  if (!got)
    return header_error(FileIdentifierError::read(IoErrorPath(path, std::move(got).error())));
  if (*got == 0) {
    // A fresh lock file: give it its identifier, durably, before anyone relies on it.
    const auto bytes = FileIdentifier::bytes(expected);
    Result<void> written = file->write_all_at(std::span<const std::uint8_t>(bytes), 0);
    if (written) written = file->sync();
    if (!written) {
      return header_error(
          FileIdentifierError::write(IoErrorPath(path, std::move(written).error())));
    }
    return StoreLock(path, std::move(*file));
  }
  if (*got < head.size()) {
    // Too short to hold an identifier: the file was cut, not written by a store.
    return header_error(FileIdentifierError::read(
        IoErrorPath(path, corrupt_data_error(IoErrorKind::UnexpectedEof,
                                             "insufficient data to read a file identifier"))));
  }
  if (auto kind = FileIdentifier::check_prefix(head, expected); !kind || *kind != expected) {
    return header_error(kind ? FileIdentifierError::invalid(FileIdentifier::value(*kind))
                             : std::move(kind).error());
  }
  return StoreLock(path, std::move(*file));
}

}  // namespace oskel::bytes
