#pragma once

// Errors of reading a store's files: restricting a read with a filter, index lookups and reads,
// reading the kernel's model, opening a file for the tick and series readers, and taking the next
// record of an ingest buffer. Declared from their tables (see oskel/std/error_table.h). Every
// variant that wraps a lower error keeps it as its cause; the sentence never repeats it.
//
// Causes whose own types belong to other layers (the live set's, the ingest buffer's, the stable
// span reader's, the index set's) are held as plain `Error` values of those layers.

#include <optional>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kReadFilterDomain{"read filter", ErrorCategory::kInvalidInput};
inline constexpr ErrorDomain kIndexLookupDomain{"index lookup", ErrorCategory::kInternal};
inline constexpr ErrorDomain kIndexReadDomain{"index read", ErrorCategory::kInternal};
inline constexpr ErrorDomain kStoreModelReadDomain{"store model read", ErrorCategory::kInternal};
inline constexpr ErrorDomain kReaderOpenDomain{"reader open", ErrorCategory::kInternal};
inline constexpr ErrorDomain kColumnSpanBeginDomain{"column span begin", ErrorCategory::kInternal};
inline constexpr ErrorDomain kIngestBufRecordReadDomain{"ingest buffer record read",
                                                        ErrorCategory::kInternal};

// A read restricted by id ranges or read heads met a file it cannot be matched against.
class ReadFilterError : public TableError<ReadFilterError> {
 public:
  enum class Kind : int {
    InvalidIngestBufIdRange,
    InvalidIngestBufReadHead,
    InvalidStableSpanReadHead,
    InvalidStableSpanIdRange,
    InvalidColumnSpanReadHead,
    InvalidColumnSpanIdRange,
    ToData,
  };
  static constexpr const ErrorDomain& kDomain = kReadFilterDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"InvalidIngestBufIdRange", "ingest buffers cannot be filtered using id ranges"},
      {"InvalidIngestBufReadHead", "ingest buffer read head is not compatible with the filter"},
      {"InvalidStableSpanReadHead", "stable spans cannot be filtered using read heads"},
      {"InvalidStableSpanIdRange", "stable span logical range is not compatible with the filter"},
      {"InvalidColumnSpanReadHead", "column spans cannot be filtered using read heads"},
      {"InvalidColumnSpanIdRange", "column span range is not compatible with the filter"},
      {"ToData", "failed to convert into data", {}, ErrorDebugForm::kCause},
  };
  explicit ReadFilterError(Kind k) : TableError(k) {}
  ReadFilterError(Kind k, Error cause) : TableError(k, {}, std::move(cause)) {}
};

// An index lookup of the storage procedures. `OpenIndexSet` wraps the index set error.
class IndexLookupError : public TableError<IndexLookupError> {
 public:
  enum class Kind : int { OpenIndexSet, AlreadyComplete };
  static constexpr const ErrorDomain& kDomain = kIndexLookupDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"OpenIndexSet", "error opening an index set", {}, ErrorDebugForm::kCause},
      {"AlreadyComplete", "the read transaction is already complete"},
  };
  explicit IndexLookupError(Kind k) : TableError(k) {}
  IndexLookupError(Kind k, Error cause) : TableError(k, {}, std::move(cause)) {}
};

// An index read that also reads ingest buffer metadata.
class IndexReadError : public TableError<IndexReadError> {
 public:
  enum class Kind : int { IngestBufferMetadata, OpenIndexSet, AlreadyComplete };
  static constexpr const ErrorDomain& kDomain = kIndexReadDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"IngestBufferMetadata", "error reading ingest buffer metadata", {}, ErrorDebugForm::kCause},
      {"OpenIndexSet", "error opening an index set", {}, ErrorDebugForm::kCause},
      {"AlreadyComplete", "the read transaction is already complete"},
  };
  explicit IndexReadError(Kind k) : TableError(k) {}
  IndexReadError(Kind k, Error cause) : TableError(k, {}, std::move(cause)) {}
};

// Reading the kernel's model from the metadata.
class StoreModelReadError : public TableError<StoreModelReadError> {
 public:
  enum class Kind : int { IngestBufferMetadata };
  static constexpr const ErrorDomain& kDomain = kStoreModelReadDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"IngestBufferMetadata", "failed to read the store model", {}, ErrorDebugForm::kCause},
  };
  StoreModelReadError(Kind k, Error cause) : TableError(k, {}, std::move(cause)) {}
};

// The one-variant wrapper of a column span reader's error, the cause of `ReadColumnSpanBegin`.
class ColumnSpanBeginError : public TableError<ColumnSpanBeginError> {
 public:
  enum class Kind : int { Read };
  static constexpr const ErrorDomain& kDomain = kColumnSpanBeginDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"Read", "error reading a column span", {}, ErrorDebugForm::kCause},
  };
  explicit ColumnSpanBeginError(Error column_span_read)
      : TableError(Kind::Read, {}, std::move(column_span_read)) {}
};

// Opening a store file through the live set (the three open variants, whose cause is the live
// set's error, e.g. a quarantined file) and starting the reader over it (the three begin
// variants).
class ReaderOpenError : public TableError<ReaderOpenError> {
 public:
  enum class Kind : int {
    OpenIngestBuf,
    OpenStableSpan,
    OpenColumnSpan,
    ReadIngestBufBegin,
    ReadStableSpanBegin,
    ReadColumnSpanBegin,
  };
  static constexpr const ErrorDomain& kDomain = kReaderOpenDomain;
  static constexpr auto kCause = ErrorDebugForm::kCause;
  static constexpr ErrorVariant kVariants[] = {
      {"OpenIngestBuf", "error attempting to open an ingest buffer", {}, kCause},
      {"OpenStableSpan", "error attempting to open a stable span", {}, kCause},
      {"OpenColumnSpan", "error attempting to open a column span", {}, kCause},
      {"ReadIngestBufBegin", "error attempting to begin an ingest buffer reader", {}, kCause},
      {"ReadStableSpanBegin", "error attempting to begin a stable span reader", {}, kCause},
      {"ReadColumnSpanBegin", "error attempting to begin a column span reader", {}, kCause},
  };
  ReaderOpenError(Kind k, Error cause) : TableError(k, {}, std::move(cause)) {}
  // The column span reader's error, wrapped in its one-variant `Read`.
  static ReaderOpenError read_column_span_begin(Error column_span_read) {
    return ReaderOpenError(Kind::ReadColumnSpanBegin,
                           ColumnSpanBeginError(std::move(column_span_read)).to_error());
  }
};

// Taking the next record of an ingest buffer.
class IngestBufRecordReadError : public TableError<IngestBufRecordReadError> {
 public:
  enum class Kind : int {
    BeginRead,
    ReadIngestBufRecord,
    ReadRecordPayload,
    ReadIngestBufMeta,
    Eval,
  };
  static constexpr const ErrorDomain& kDomain = kIngestBufRecordReadDomain;
  static constexpr auto kCause = ErrorDebugForm::kCause;
  static constexpr ErrorVariant kVariants[] = {
      {"BeginRead", "error attempting to open a file to read", {}, kCause},
      {"ReadIngestBufRecord", "error attempting to read from an ingest buffer", {}, kCause},
      {"ReadRecordPayload", "error attempting to read an event payload", {}, kCause},
      {"ReadIngestBufMeta", "error reading ingest buffer metadata", {}, kCause},
      {"Eval", "error evaluating the next record to read", {}, kCause},
  };
  IngestBufRecordReadError(Kind k, Error cause) : TableError(k, {}, std::move(cause)) {}
  static IngestBufRecordReadError begin_read(const ReaderOpenError& open) {
    return IngestBufRecordReadError(Kind::BeginRead, open.to_error());
  }
};

}  // namespace oskel::bytes
