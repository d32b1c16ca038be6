#pragma once

// Errors of opening a file for the tick and series readers and of taking the next record of
// an ingest buffer.
// Declared from its table (see oskel/std/error_table.h); a wrapped lower error is the cause,
// never part of the sentence.

#include <optional>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kReaderOpenDomain{"reader open", ErrorCategory::kInternal};
inline constexpr ErrorDomain kColumnSpanBeginDomain{"column span begin", ErrorCategory::kInternal};
inline constexpr ErrorDomain kIngestBufRecordReadDomain{"ingest buffer record read",
                                                        ErrorCategory::kInternal};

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
