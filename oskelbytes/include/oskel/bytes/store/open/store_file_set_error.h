#pragma once

// Errors of opening a store directory's file set.
// Declared from its table (see oskel/std/error_table.h); a wrapped lower error is the cause,
// never part of the sentence.

#include <filesystem>
#include <optional>
#include <string>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kStoreFileSetDomain{"store file set", ErrorCategory::kIo};

// Listing, naming and renaming the store directory's files.
class StoreFileSetError : public TableError<StoreFileSetError> {
 public:
  enum class Kind : int { InvalidFilename, ReadDir, Rename };
  static constexpr const ErrorDomain& kDomain = kStoreFileSetDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"InvalidFilename",
       "the store filename is not valid; store names must be utf8 and end in the `.oskel` "
       "extension",
       {"path"}},
      {"ReadDir", "error reading the file set directory", {}, ErrorDebugForm::kCause},
      {"Rename", "error renaming a file", {"from", "to", "source"}},
  };
  static StoreFileSetError invalid_filename(std::filesystem::path path) {
    return {Kind::InvalidFilename, {std::move(path)}};
  }
  static StoreFileSetError read_dir(Error source) { return {Kind::ReadDir, {}, std::move(source)}; }
  static StoreFileSetError rename(std::filesystem::path from, std::filesystem::path to,
                                  Error source) {
    return {Kind::Rename, {std::move(from), std::move(to), source}, source};
  }
  std::filesystem::path path() const { return value_or<std::filesystem::path>(0); }

 private:
  friend TableError;
  using TableError::TableError;
};

}  // namespace oskel::bytes
