/*
 * Gives each failure of the lock file, the file set and the collection files a fixed sentence, a
 * domain and typed fields. Each class pairs a Kind with a table row of the same name. Its static
 * factories fill the row's fields by position and hand over the lower error, where there is one,
 * as the cause. The accessors read back by position too, so a row's field list, its factory and
 * its accessor must change together.
 */
#pragma once

// Errors of opening a store directory and of creating or deleting its document collections:
// the lock file, the file set, and the collection files. Declared from their tables (see
// oskel/std/error_table.h); a variant whose cause is a named field shows it in its debug form
// under that name.

#include <filesystem>
#include <optional>
#include <string>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

// Being inline, each domain is one object across all translation units, so the kDomain references
// below name the same object wherever they are used.
inline constexpr ErrorDomain kStoreLockFileDomain{"store lock file", ErrorCategory::kIo};
inline constexpr ErrorDomain kStoreFileSetDomain{"store file set", ErrorCategory::kIo};
inline constexpr ErrorDomain kDocumentCollectionCreateDomain{"document collection creation",
                                                             ErrorCategory::kIo};
inline constexpr ErrorDomain kDocumentCollectionDeleteDomain{"document collection deletion",
                                                             ErrorCategory::kIo};

// Taking the exclusive lock on the store's lock file.
class StoreLockFileError : public TableError<StoreLockFileError> {
 public:
  enum class Kind : int { CouldNotAcquireLock, InvalidFileHeader };
  static constexpr const ErrorDomain& kDomain = kStoreLockFileDomain;
  // Rows stand in the order of the Kind enumerators; keep the two in step. The name in braces in a
  // sentence matches an entry of that row's field list.
  static constexpr ErrorVariant kVariants[] = {
      {"CouldNotAcquireLock", "could not acquire an exclusive lock on: {path}", {"path", "source"}},
      {"InvalidFileHeader", "the file header does not identify a lock file: {path}",
       {"path", "source"}},
  };
  static StoreLockFileError could_not_acquire_lock(std::filesystem::path path, Error source) {
    // `source` goes in twice, as the named field and as the cause. Braced lists are evaluated left
    // to right, so moving it into the field would leave a moved-from cause.
    return {Kind::CouldNotAcquireLock, {std::move(path), source}, source};
  }
  // `source` is the file identifier error.
  static StoreLockFileError invalid_file_header(std::filesystem::path path, Error source) {
    return {Kind::InvalidFileHeader, {std::move(path), source}, source};
  }
  // Both kinds put the path first, so position 0 fits either.
  std::filesystem::path path() const { return value_or<std::filesystem::path>(0); }

 private:
  // Lets the base reach the private members of this class.
  friend TableError;
  using TableError::TableError;
};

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
  // With no fields to fill, the cause is used once and can be moved.
  static StoreFileSetError read_dir(Error source) { return {Kind::ReadDir, {}, std::move(source)}; }
  static StoreFileSetError rename(std::filesystem::path from, std::filesystem::path to,
                                  Error source) {
    return {Kind::Rename, {std::move(from), std::move(to), source}, source};
  }
  // Position 0 is the refused name for InvalidFilename but the old name, `from`, for Rename.
  // ReadDir has no fields, so only the fallback of value_or is left.
  std::filesystem::path path() const { return value_or<std::filesystem::path>(0); }

 private:
  friend TableError;
  using TableError::TableError;
};

// Creating a document collection's files.
class DocumentCollectionCreateError : public TableError<DocumentCollectionCreateError> {
 public:
  enum class Kind : int { CreateDocumentCollection, LinkDocumentCollection, Dirsync };
  static constexpr const ErrorDomain& kDomain = kDocumentCollectionCreateDomain;
  // Dirsync carries no collection name, unlike the two rows before it.
  static constexpr ErrorVariant kVariants[] = {
      {"CreateDocumentCollection", "could not create a document collection for `{collection_name}`",
       {"collection_name", "cause"}},
      {"LinkDocumentCollection", "could not link a document collection for `{collection_name}`",
       {"collection_name", "cause"}},
      {"Dirsync", "error attempting synchronize directory metadata", {}, ErrorDebugForm::kCause},
  };
  static DocumentCollectionCreateError create(std::string collection_name, Error cause) {
    return {Kind::CreateDocumentCollection, {std::move(collection_name), cause}, cause};
  }
  static DocumentCollectionCreateError link(std::string collection_name, Error cause) {
    return {Kind::LinkDocumentCollection, {std::move(collection_name), cause}, cause};
  }
  static DocumentCollectionCreateError dirsync(Error cause) {
    return {Kind::Dirsync, {}, std::move(cause)};
  }
  // For create("a", e) or link("a", e) this gives "a"; an error from dirsync(e) has no field 0 and
  // gives the fallback.
  std::string collection_name() const { return value_or<std::string>(0); }

 private:
  friend TableError;
  using TableError::TableError;
};

// Deleting a document collection's files. The deletion names its own failure rather than
// reusing the creation sentence, so a log tells the two apart.
class DocumentCollectionDeleteError : public TableError<DocumentCollectionDeleteError> {
 public:
  // Dirsync is 1 here but 2 in the creation errors, so a bare kind number means nothing without
  // its domain.
  enum class Kind : int { DeleteDocumentCollection, Dirsync };
  static constexpr const ErrorDomain& kDomain = kDocumentCollectionDeleteDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"DeleteDocumentCollection", "could not delete the document collection for `{collection_name}`",
       {"collection_name", "cause"}},
      {"Dirsync", "error attempting synchronize directory metadata", {}, ErrorDebugForm::kCause},
  };
  // `delete` is a keyword, so the factory cannot be named after its kind as `create` is.
  static DocumentCollectionDeleteError remove(std::string collection_name, Error cause) {
    return {Kind::DeleteDocumentCollection, {std::move(collection_name), cause}, cause};
  }
  static DocumentCollectionDeleteError dirsync(Error cause) {
    return {Kind::Dirsync, {}, std::move(cause)};
  }
  std::string collection_name() const { return value_or<std::string>(0); }

 private:
  friend TableError;
  using TableError::TableError;
};

}  // namespace oskel::bytes
