#pragma once

// Errors of creating and deleting document collection files.
// Declared from its table (see oskel/std/error_table.h); a wrapped lower error is the cause,
// never part of the sentence.

#include <filesystem>
#include <optional>
#include <string>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kDocumentCollectionCreateDomain{"document collection creation",
                                                             ErrorCategory::kIo};
inline constexpr ErrorDomain kDocumentCollectionDeleteDomain{"document collection deletion",
                                                             ErrorCategory::kIo};

// Creating a document collection's files.
class DocumentCollectionCreateError : public TableError<DocumentCollectionCreateError> {
 public:
  enum class Kind : int { CreateDocumentCollection, LinkDocumentCollection, Dirsync };
  static constexpr const ErrorDomain& kDomain = kDocumentCollectionCreateDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"CreateDocumentCollection",
       "could not create a document collection for `{collection_name}`",
       {"collection_name", "cause"}},
      {"LinkDocumentCollection",
       "could not link a document collection for `{collection_name}`",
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
  std::string collection_name() const { return value_or<std::string>(0); }

 private:
  friend TableError;
  using TableError::TableError;
};

// Deleting a document collection's files. The deletion names its own failure rather than
// reusing the creation sentence, so a log tells the two apart.
class DocumentCollectionDeleteError : public TableError<DocumentCollectionDeleteError> {
 public:
  enum class Kind : int { DeleteDocumentCollection, Dirsync };
  static constexpr const ErrorDomain& kDomain = kDocumentCollectionDeleteDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"DeleteDocumentCollection",
       "could not delete the document collection for `{collection_name}`",
       {"collection_name", "cause"}},
      {"Dirsync", "error attempting synchronize directory metadata", {}, ErrorDebugForm::kCause},
  };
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
