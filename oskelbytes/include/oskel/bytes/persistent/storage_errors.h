#pragma once

// Error enumerations of the persistent and storage layers. Each variant carries the values it
// reports and the underlying error (its cause) and renders as a fixed sentence. `to_error()` turns
// one into an engine `Error` of the enumeration's domain whose code is the variant's number (its
// position in the enumeration), with the cause kept and the typed value attached as detail.
//
// Debug forms: the variant name, then its named fields in braces, or its single value in
// parentheses, or the bare name for a variant with nothing.

#include <cstdint>
#include <optional>
#include <string>

#include "oskel/std/error.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kFileMetaDomain{"file meta", ErrorCategory::kInternal};
inline constexpr ErrorDomain kMetadataDomain{"metadata", ErrorCategory::kInternal};
inline constexpr ErrorDomain kStoreFileDomain{"store file", ErrorCategory::kInternal};
inline constexpr ErrorDomain kTickReadDomain{"tick read", ErrorCategory::kInternal};
inline constexpr ErrorDomain kDocumentCollectionReadDomain{"document collection read", ErrorCategory::kInternal};
inline constexpr ErrorDomain kDocumentCollectionWriteDomain{"document collection write", ErrorCategory::kInternal};

// Errors of reading and writing the tagged meta records of a file.
class FileMetaError {
 public:
  enum class Kind : int { ValueTooBig, Write, InvalidLength, TruncatedHeader, InvalidValue };

  static FileMetaError value_too_big(std::uint64_t len) { return {Kind::ValueTooBig, len, {}}; }
  static FileMetaError write(Error io) { return {Kind::Write, 0, std::move(io)}; }
  static FileMetaError invalid_length(std::uint64_t len) {
    return {Kind::InvalidLength, len, {}};
  }
  static FileMetaError truncated_header() { return {Kind::TruncatedHeader, 0, {}}; }
  static FileMetaError invalid_value(Error e) { return {Kind::InvalidValue, 0, std::move(e)}; }

  Kind kind() const { return kind_; }
  std::uint64_t len() const { return len_; }
  const std::optional<Error>& cause() const { return cause_; }
  std::string message() const;
  std::string debug() const;
  Error to_error() const;

 private:
  FileMetaError(Kind k, std::uint64_t len, std::optional<Error> cause)
      : kind_(k), len_(len), cause_(std::move(cause)) {}
  Kind kind_;
  std::uint64_t len_;
  std::optional<Error> cause_;
};

// Errors of the metadata layer.
class MetadataError {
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
  // Every variant but InvalidKey carries a cause.
  MetadataError(Kind k, std::optional<Error> cause = std::nullopt)
      : kind_(k), cause_(std::move(cause)) {}

  Kind kind() const { return kind_; }
  const std::optional<Error>& cause() const { return cause_; }
  std::string message() const;
  std::string debug() const;
  Error to_error() const;

 private:
  Kind kind_;
  std::optional<Error> cause_;
};

// Errors of opening, closing and guarding store files.
class StoreFileError {
 public:
  enum class Kind : int {
    IngestBufCreate,
    IngestBufOpen,
    IngestBufClose,
    StableSpanOpen,
    StableSpanClose,
    IndexOpen,
    IndexClose,
    ColumnSpanOpen,
    ColumnSpanClose,
    KeyValueStoreCreate,
    KeyValueStoreOpen,
    DocumentCollectionClose,
    Quarantined,
    SetMeta,
  };
  // Every variant but Quarantined carries a cause.
  StoreFileError(Kind k, std::optional<Error> cause = std::nullopt)
      : kind_(k), cause_(std::move(cause)) {}

  Kind kind() const { return kind_; }
  const std::optional<Error>& cause() const { return cause_; }
  std::string message() const;
  std::string debug() const;
  Error to_error() const;

 private:
  Kind kind_;
  std::optional<Error> cause_;
};

// One bound of a range, shown in its debug form: `Included(5)`, `Excluded(9)`, `Unbounded`.
struct RangeBound {
  enum class Kind : std::uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  std::uint64_t value = 0;

  static RangeBound included(std::uint64_t v) { return {Kind::Included, v}; }
  static RangeBound excluded(std::uint64_t v) { return {Kind::Excluded, v}; }
  static RangeBound unbounded() { return {Kind::Unbounded, 0}; }
  std::string debug() const;
};

// The read error of the tick reader.
class TickReadError {
 public:
  enum class Kind : int {
    BeginReadTick,
    BeginReadSpan,
    InvalidReadRange,
    InvalidFileSet,
    BuildFileSet,
    PlanRead,
    ReadTickRecord,
    ReadRecordPayload,
    DecompressEvent,
    ToData,
    Eval,
    AlreadyComplete,
  };
  TickReadError(Kind k, std::optional<Error> cause = std::nullopt)
      : kind_(k), cause_(std::move(cause)) {}
  static TickReadError invalid_read_range(RangeBound start, RangeBound end) {
    TickReadError e(Kind::InvalidReadRange);
    e.start_ = start;
    e.end_ = end;
    return e;
  }

  Kind kind() const { return kind_; }
  const std::optional<Error>& cause() const { return cause_; }
  RangeBound start() const { return start_; }
  RangeBound end() const { return end_; }
  std::string message() const;
  std::string debug() const;
  Error to_error() const;

 private:
  Kind kind_;
  std::optional<Error> cause_;
  RangeBound start_, end_;
};

// The document collection reader's error.
class DocumentCollectionReadError {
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
  DocumentCollectionReadError(Kind k, std::optional<Error> cause = std::nullopt)
      : kind_(k), cause_(std::move(cause)) {}
  static DocumentCollectionReadError missing(std::string collection_name) {
    DocumentCollectionReadError e(Kind::MissingDocumentCollection);
    e.collection_name_ = std::move(collection_name);
    return e;
  }

  Kind kind() const { return kind_; }
  const std::optional<Error>& cause() const { return cause_; }
  const std::string& collection_name() const { return collection_name_; }
  std::string message() const;
  std::string debug() const;
  Error to_error() const;

 private:
  Kind kind_;
  std::optional<Error> cause_;
  std::string collection_name_;
};

// The document collection writer's error.
class DocumentCollectionWriteError {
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
  DocumentCollectionWriteError(Kind k, std::optional<Error> cause = std::nullopt)
      : kind_(k), cause_(std::move(cause)) {}
  static DocumentCollectionWriteError missing(std::string collection_name) {
    DocumentCollectionWriteError e(Kind::MissingDocumentCollection);
    e.collection_name_ = std::move(collection_name);
    return e;
  }

  Kind kind() const { return kind_; }
  const std::optional<Error>& cause() const { return cause_; }
  const std::string& collection_name() const { return collection_name_; }
  std::string message() const;
  std::string debug() const;
  Error to_error() const;

 private:
  Kind kind_;
  std::optional<Error> cause_;
  std::string collection_name_;
};

// The debug rendering of an engine error when it appears as a field: `Error("<full message>")`.
std::string error_debug(const Error& e);

}  // namespace oskel::bytes
