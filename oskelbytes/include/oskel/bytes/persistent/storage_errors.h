#pragma once

// Error enumerations of the persistent and storage layers, each declared from its table (see
// oskel/std/error_table.h): every variant carries the values it reports and the underlying error
// (its cause) and renders as a fixed sentence. `to_error()` turns one into an engine `Error` of the
// enumeration's domain whose code is the variant's number (its position in the enumeration), with
// the cause kept and the typed value attached as detail.
//
// Debug forms: the variant name, then its named fields in braces, or its single value in
// parentheses, or the bare name for a variant with nothing.

#include <cstdint>
#include <optional>
#include <string>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

// A meta section that breaks its record layout, and a key read from the metadata file that is no
// key, are damage of the file they were read from; the other variants are a caller's value too
// big to write or are judged by the error they wrap.
constexpr ErrorCategory file_meta_error_category(int code);
constexpr ErrorCategory metadata_error_category(int code);
inline constexpr ErrorDomain kFileMetaDomain{"file meta", &file_meta_error_category};
inline constexpr ErrorDomain kMetadataDomain{"metadata", &metadata_error_category};
inline constexpr ErrorDomain kDocumentCollectionReadDomain{"document collection read",
                                                           ErrorCategory::kInternal};
inline constexpr ErrorDomain kDocumentCollectionWriteDomain{"document collection write",
                                                            ErrorCategory::kInternal};
inline constexpr ErrorDomain kReadPayloadDomain{"read payload", ErrorCategory::kInternal};
inline constexpr ErrorDomain kMessageDomain{"message", ErrorCategory::kInternal};
inline constexpr ErrorDomain kToDataDomain{"to data", ErrorCategory::kInternal};
inline constexpr ErrorDomain kPoisonedDomain{"poisoned", ErrorCategory::kInternal};

// Errors of reading and writing the tagged meta records of a file.
class FileMetaError : public TableError<FileMetaError> {
 public:
  enum class Kind : int { ValueTooBig, Write, InvalidLength, TruncatedHeader, InvalidValue };
  static constexpr const ErrorDomain& kDomain = kFileMetaDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"ValueTooBig", "a value of {len} bytes is too big to write as a meta value", {"len"}},
      {"Write", "failed to write a meta frame", {}, ErrorDebugForm::kCause},
      {"InvalidLength", "read an invalid value length of {len}", {"len"}},
      {"TruncatedHeader", "the reader contains an incomplete header"},
      {"InvalidValue", "a meta value is invalid", {}, ErrorDebugForm::kCause},
  };

  static FileMetaError value_too_big(std::uint64_t len) { return {Kind::ValueTooBig, {len}}; }
  static FileMetaError write(Error io) { return {Kind::Write, {}, std::move(io)}; }
  static FileMetaError invalid_length(std::uint64_t len) { return {Kind::InvalidLength, {len}}; }
  static FileMetaError truncated_header() { return {Kind::TruncatedHeader}; }
  static FileMetaError invalid_value(Error e) { return {Kind::InvalidValue, {}, std::move(e)}; }

  std::uint64_t len() const { return value_or<std::uint64_t>(0); }

 private:
  friend TableError;
  using TableError::TableError;
};

// Errors of the metadata layer.
class MetadataError : public TableError<MetadataError> {
 public:
  enum class Kind : int {
    Create,
    Open,
    InvalidKey,
    ReadPayload,
    BeginTransaction,
    CommitTransaction,
    Checkpoint,
    Poisoned,
  };
  static constexpr const ErrorDomain& kDomain = kMetadataDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"Create", "failed to create a metadata store", {}, ErrorDebugForm::kCause},
      {"Open", "failed to open a metadata store", {}, ErrorDebugForm::kCause},
      {"InvalidKey", "a key stored in the metadata is invalid", {}, ErrorDebugForm::kCause},
      {"ReadPayload", "failed to read a metadata value", {}, ErrorDebugForm::kCause},
      {"BeginTransaction", "failed to begin a transaction", {}, ErrorDebugForm::kCause},
      {"CommitTransaction", "failed to commit a transaction", {}, ErrorDebugForm::kCause},
      {"Checkpoint", "failed to checkpoint the store", {}, ErrorDebugForm::kCause},
      {"Poisoned", "attempt to use a poisoned metadata store", {}, ErrorDebugForm::kCause},
  };
  // Every variant but InvalidKey carries a cause.
  explicit MetadataError(Kind k) : TableError(k) {}
  MetadataError(Kind k, std::optional<Error> cause) : TableError(k, {}, std::move(cause)) {}
};

constexpr ErrorCategory file_meta_error_category(int code) {
  switch (static_cast<FileMetaError::Kind>(code)) {
    case FileMetaError::Kind::InvalidLength:
    case FileMetaError::Kind::TruncatedHeader: return ErrorCategory::kCorruption;
    default: return ErrorCategory::kInternal;
  }
}

constexpr ErrorCategory metadata_error_category(int code) {
  return static_cast<MetadataError::Kind>(code) == MetadataError::Kind::InvalidKey
             ? ErrorCategory::kCorruption
             : ErrorCategory::kInternal;
}

// The document collection reader's error.
class DocumentCollectionReadError : public TableError<DocumentCollectionReadError> {
 public:
  enum class Kind : int {
    MissingDocumentCollection,
    OpenDocumentCollection,
    ReadDocumentCollection,
    ReadPayload,
    ReadMeta,
    Eval,
    AlreadyComplete,
  };
  static constexpr const ErrorDomain& kDomain = kDocumentCollectionReadDomain;
  static constexpr auto kCause = ErrorDebugForm::kCause;
  static constexpr ErrorVariant kVariants[] = {
      {"MissingDocumentCollection",
       "there is no document collection for `{collection_name}`",
       {"collection_name"}},
      {"OpenDocumentCollection", "error attempting to open a document collection", {}, kCause},
      {"ReadDocumentCollection", "error attempting to read from a document collection", {}, kCause},
      {"ReadPayload", "error attempting to read a document payload", {}, kCause},
      {"ReadMeta", "error reading key-value store metadata", {}, kCause},
      {"Eval", "error evaluating the next document to read", {}, kCause},
      {"AlreadyComplete", "the read transaction is already complete", {}, kCause},
  };
  explicit DocumentCollectionReadError(Kind k) : TableError(k) {}
  DocumentCollectionReadError(Kind k, std::optional<Error> cause)
      : TableError(k, {}, std::move(cause)) {}
  static DocumentCollectionReadError missing(std::string collection_name) {
    return DocumentCollectionReadError(Kind::MissingDocumentCollection,
                                       {std::move(collection_name)});
  }

  std::string collection_name() const { return value_or<std::string>(0); }

 private:
  DocumentCollectionReadError(Kind k, std::vector<ErrorValue> values)
      : TableError(k, std::move(values)) {}
};

// The document collection writer's error.
class DocumentCollectionWriteError : public TableError<DocumentCollectionWriteError> {
 public:
  enum class Kind : int {
    MissingDocumentCollection,
    OpenDocumentCollection,
    BeginDocumentCollection,
    ReadMeta,
    CompressDocumentCollectionPayload,
    SetDocumentCollectionRecord,
    RemoveDocumentCollectionRecord,
    CommitDocumentCollection,
    CheckpointDocumentCollection,
    CommitWrite,
    BeginCheckpoint,
    WriteCheckpoint,
    CompleteCheckpoint,
    CommitCheckpoint,
    AlreadyComplete,
  };
  static constexpr const ErrorDomain& kDomain = kDocumentCollectionWriteDomain;
  static constexpr auto kCause = ErrorDebugForm::kCause;
  static constexpr ErrorVariant kVariants[] = {
      {"MissingDocumentCollection",
       "there is no document collection for `{collection_name}`",
       {"collection_name"}},
      {"OpenDocumentCollection", "error attempting to open a document collection", {}, kCause},
      {"BeginDocumentCollection",
       "error attempting to begin a transaction for a document collection",
       {},
       kCause},
      {"ReadMeta", "error reading key-value store metadata", {}, kCause},
      {"CompressDocumentCollectionPayload",
       "error compressing a document collection payload",
       {},
       kCause},
      {"SetDocumentCollectionRecord",
       "error attempting to set a record in a document collection",
       {},
       kCause},
      {"RemoveDocumentCollectionRecord",
       "error attempting to remove a record from a document collection",
       {},
       kCause},
      {"CommitDocumentCollection", "error attempting to commit a document collection", {}, kCause},
      {"CheckpointDocumentCollection",
       "error attempting to commit a document collection",
       {},
       kCause},
      {"CommitWrite", "error committing document collection write metadata", {}, kCause},
      {"BeginCheckpoint", "failed to begin a checkpoint", {}, kCause},
      {"WriteCheckpoint", "failed to write a checkpoint", {}, kCause},
      {"CompleteCheckpoint", "failed to complete a checkpoint", {}, kCause},
      {"CommitCheckpoint", "error committing document collection checkpoint metadata", {}, kCause},
      {"AlreadyComplete", "the write transaction is already complete", {}, kCause},
  };
  explicit DocumentCollectionWriteError(Kind k) : TableError(k) {}
  DocumentCollectionWriteError(Kind k, std::optional<Error> cause)
      : TableError(k, {}, std::move(cause)) {}
  static DocumentCollectionWriteError missing(std::string collection_name) {
    return DocumentCollectionWriteError(Kind::MissingDocumentCollection,
                                        {std::move(collection_name)});
  }

  std::string collection_name() const { return value_or<std::string>(0); }

 private:
  DocumentCollectionWriteError(Kind k, std::vector<ErrorValue> values)
      : TableError(k, std::move(values)) {}
};

// One-variant wrappers: a layer that has nothing to add but the step that failed names it with
// one of these. `Poisoned` carries nothing: the object refused further use after a failure.
class ReadPayloadError : public TableError<ReadPayloadError> {
 public:
  enum class Kind : int { ReadPayload };
  static constexpr const ErrorDomain& kDomain = kReadPayloadDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"ReadPayload", "failed to read a payload", {}, ErrorDebugForm::kCause},
  };
  explicit ReadPayloadError(Error cause) : TableError(Kind::ReadPayload, {}, std::move(cause)) {}
};

class MessageError : public TableError<MessageError> {
 public:
  enum class Kind : int { Message };
  static constexpr const ErrorDomain& kDomain = kMessageDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"Message", "failed to read or write a message", {}, ErrorDebugForm::kCause},
  };
  explicit MessageError(Error cause) : TableError(Kind::Message, {}, std::move(cause)) {}
};

class ToDataError : public TableError<ToDataError> {
 public:
  enum class Kind : int { ToData };
  static constexpr const ErrorDomain& kDomain = kToDataDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"ToData", "failed to convert into data", {}, ErrorDebugForm::kCause},
  };
  explicit ToDataError(Error cause) : TableError(Kind::ToData, {}, std::move(cause)) {}
};

class PoisonedError : public TableError<PoisonedError> {
 public:
  enum class Kind : int { Poisoned };
  static constexpr const ErrorDomain& kDomain = kPoisonedDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"Poisoned", "the state is poisoned after an earlier failure"},
  };
  PoisonedError() : TableError(Kind::Poisoned) {}
};

// The kind of a data file, with its model entry, as error reports show it: `IngestBuf(<entry>)`.
// The entry is held as its debug text, which is all a report uses of it.
struct FileKind {
  enum class Kind : std::uint8_t { IngestBuf, StableSpan, IndexSet, ColumnSpan };
  Kind kind = Kind::IngestBuf;
  std::string entry;

  static FileKind ingest_buf(std::string entry) { return {Kind::IngestBuf, std::move(entry)}; }
  static FileKind stable_span(std::string entry) { return {Kind::StableSpan, std::move(entry)}; }
  static FileKind index_set(std::string entry) { return {Kind::IndexSet, std::move(entry)}; }
  static FileKind column_span(std::string entry) { return {Kind::ColumnSpan, std::move(entry)}; }
  std::string debug() const;
  friend bool operator==(const FileKind&, const FileKind&) = default;
};

// The debug rendering of an engine error when it appears as a field: `Error("<full message>")`.
using oskel::error_debug;

}  // namespace oskel::bytes
