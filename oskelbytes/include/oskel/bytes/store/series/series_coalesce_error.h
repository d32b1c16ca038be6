#pragma once

// Errors of coalescing series buffers and column spans into a column span.
// Declared from its table (see oskel/std/error_table.h); a wrapped lower error is the cause,
// never part of the sentence.

#include <cstdint>
#include <string>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kSeriesCoalesceDomain{"series coalesce", ErrorCategory::kInternal};

class SeriesCoalesceError : public TableError<SeriesCoalesceError> {
 public:
  enum class Kind : int {
    BeginReadTick,
    BeginReadColumnSpan,
    CreateSpan,
    CompleteSpan,
    Dirsync,
    ReplaceIngestBufs,
    ReplaceColumnSpan,
    Eval,
    DecompressEvent,
    ReadEvent,
    Incomplete,
    AlreadyComplete,
  };
  static constexpr const ErrorDomain& kDomain = kSeriesCoalesceDomain;
  static constexpr auto kCause = ErrorDebugForm::kCause;
  static constexpr ErrorVariant kVariants[] = {
      {"BeginReadTick", "failed to begin a source series buf reader", {}, kCause},
      {"BeginReadColumnSpan", "failed to begin a source series span reader", {}, kCause},
      {"CreateSpan", "failed to create the target series span", {}, kCause},
      {"CompleteSpan", "failed to complete the target series span", {}, kCause},
      {"Dirsync", "could not sync directory metadata", {}, kCause},
      {"ReplaceIngestBufs", "failed to replace ingest buffers", {}, kCause},
      {"ReplaceColumnSpan", "failed to replace column spans", {}, kCause},
      {"Eval", "failed to coalesce series", {}, kCause},
      {"DecompressEvent", "error attempting to decompress an event", {}, kCause},
      {"ReadEvent", "failed to read a source event", {}, kCause},
      {"Incomplete", "the coalesce function didn't exhaust the source"},
      {"AlreadyComplete", "the transaction is already complete"},
  };
  explicit SeriesCoalesceError(Kind k) : TableError(k) {}
  SeriesCoalesceError(Kind k, Error cause) : TableError(k, {}, std::move(cause)) {}
};

}  // namespace oskel::bytes
