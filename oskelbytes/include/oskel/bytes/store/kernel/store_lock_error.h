#pragma once

// Errors of taking the exclusive lock on the store's lock file.
// Declared from its table (see oskel/std/error_table.h); a wrapped lower error is the cause,
// never part of the sentence.

#include <filesystem>
#include <optional>
#include <string>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kStoreLockFileDomain{"store lock file", ErrorCategory::kIo};

// Taking the exclusive lock on the store's lock file.
class StoreLockFileError : public TableError<StoreLockFileError> {
 public:
  enum class Kind : int { CouldNotAcquireLock, InvalidFileHeader };
  static constexpr const ErrorDomain& kDomain = kStoreLockFileDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"CouldNotAcquireLock", "could not acquire an exclusive lock on: {path}", {"path", "source"}},
      {"InvalidFileHeader",
       "the file header does not identify a lock file: {path}",
       {"path", "source"}},
  };
  static StoreLockFileError could_not_acquire_lock(std::filesystem::path path, Error source) {
    return {Kind::CouldNotAcquireLock, {std::move(path), source}, source};
  }
  // `source` is the file identifier error.
  static StoreLockFileError invalid_file_header(std::filesystem::path path, Error source) {
    return {Kind::InvalidFileHeader, {std::move(path), source}, source};
  }
  std::filesystem::path path() const { return value_or<std::filesystem::path>(0); }

 private:
  friend TableError;
  using TableError::TableError;
};

}  // namespace oskel::bytes
