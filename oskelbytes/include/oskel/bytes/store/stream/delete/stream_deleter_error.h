#pragma once

// The stream deleter: reading the events of the planned regions, writing the survivors into new
// files, and replacing the old files in the kernel. Declared from its table (see
// oskel/std/error_table.h). Every variant but AlreadyComplete, PartialComplete and InvalidNewRange
// wraps the lower error that failed and keeps it as its cause; Rename also names its two paths
// and shows the I/O error among its fields in the debug form.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "oskel/bytes/store/kernel/transactions/kernel_error.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// A [start, end) key range carried by an error: "start..end" in decimal both ways.
struct ErrorKeyRange {
  u128 start = 0;
  u128 end = 0;
  std::string debug() const;
  friend bool operator==(const ErrorKeyRange&, const ErrorKeyRange&) = default;
};

ErrorCategory stream_deleter_error_category(int code);
inline constexpr ErrorDomain kStreamDeleterDomain{"stream deleter", &stream_deleter_error_category};

class StreamDeleterError : public TableError<StreamDeleterError> {
 public:
  enum class Kind : int {
    ReadEvent,
    DecompressEvent,
    CompressEvent,
    ReadBegin,
    ReadStableSpanMeta,
    WriteStableSpanMeta,
    WriteStableSpan,
    WriteBeginStableSpan,
    ReadIngestBufMeta,
    WriteIngestBufMeta,
    WriteIngestBuf,
    WriteCreateIngestBuf,
    WriteBeginIngestBuf,
    WriteCloseIngestBuf,
    Rename,
    Dirsync,
    Delete,
    ResetPayload,
    Replace,
    AdvanceGeneration,
    EnsureReadOnly,
    AlreadyComplete,
    PartialComplete,
    InvalidNewRange,
    Eval,
  };
  static constexpr const ErrorDomain& kDomain = kStreamDeleterDomain;
  static constexpr auto kCause = ErrorDebugForm::kCause;
  static constexpr ErrorVariant kVariants[] = {
      {"ReadEvent", "error attempting to read an event", {}, kCause},
      {"DecompressEvent", "error attempting to decompress an event", {}, kCause},
      {"CompressEvent", "error attempting to compress an event", {}, kCause},
      {"ReadBegin", "error attempting to begin a reader over a region", {}, kCause},
      {"ReadStableSpanMeta", "error reading stable span metadata", {}, kCause},
      {"WriteStableSpanMeta", "error writing stable span metadata", {}, kCause},
      {"WriteStableSpan", "error attempting to write an event", {}, kCause},
      {"WriteBeginStableSpan",
       "error attempting to begin a new stable span to write into",
       {},
       kCause},
      {"ReadIngestBufMeta", "error reading ingest buf metadata", {}, kCause},
      {"WriteIngestBufMeta", "error writing ingest buf metadata", {}, kCause},
      // Writing into a buffer reads the same as writing into a span.
      {"WriteIngestBuf", "error attempting to write an event", {}, kCause},
      {"WriteCreateIngestBuf", "error attempting to create an ingest buffer", {}, kCause},
      {"WriteBeginIngestBuf",
       "error attempting to begin a new ingest buf to write into",
       {},
       kCause},
      {"WriteCloseIngestBuf", "error attempting to close an ingest buf", {}, kCause},
      {"Rename", "error renaming from {from} to {to}", {"from", "to", "source"}},
      {"Dirsync", "error attempting synchronize directory metadata", {}, kCause},
      {"Delete", "error deleting file", {}, kCause},
      {"ResetPayload", "error attempting to reset an event payload", {}, kCause},
      {"Replace", "error attempting to replace deleted regions", {}, kCause},
      {"AdvanceGeneration", "error attempting to advance the generation", {}, kCause},
      {"EnsureReadOnly", "error attempting to ensure ingest buffers are readonly", {}, kCause},
      {"AlreadyComplete", "the deleter is already complete"},
      {"PartialComplete", "attempted to complete a partial delete"},
      {"InvalidNewRange",
       "region has an invalid range after applying retention",
       {"expected", "found"}},
      {"Eval", "error evaluating the next record to delete", {}, kCause},
  };

  // A variant without fields.
  explicit StreamDeleterError(Kind k) : TableError(k) {}
  // A variant that wraps a lower error.
  StreamDeleterError(Kind k, Error cause) : TableError(k, {}, std::move(cause)) {}
  // A variant that wraps a kernel error (Replace, AdvanceGeneration, EnsureReadOnly).
  StreamDeleterError(Kind k, const KernelError& cause) : StreamDeleterError(k, cause.to_error()) {}

  // The I/O error of the rename is both a field and the cause.
  static StreamDeleterError rename(std::filesystem::path from, std::filesystem::path to,
                                   Error source) {
    Error cause = source;
    return {Kind::Rename, {std::move(from), std::move(to), std::move(source)}, std::move(cause)};
  }
  // `expected` is the planned region's range, `found` the range the rewrite produced.
  static StreamDeleterError invalid_new_range(ErrorKeyRange expected, ErrorKeyRange found) {
    return {Kind::InvalidNewRange, {expected, found}};
  }

 private:
  StreamDeleterError(Kind k, std::vector<ErrorValue> values) : TableError(k, std::move(values)) {}
  StreamDeleterError(Kind k, std::vector<ErrorValue> values, Error cause)
      : TableError(k, std::move(values), std::move(cause)) {}
  friend TableError;
};

}  // namespace oskel::bytes
