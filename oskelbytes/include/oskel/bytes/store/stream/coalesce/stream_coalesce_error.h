#pragma once

// Errors of coalescing ingest buffers into a stable span.
// Declared from its table (see oskel/std/error_table.h); a wrapped lower error is the cause,
// never part of the sentence.

#include <cstdint>
#include <string>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kStreamCoalesceDomain{"stream coalesce", ErrorCategory::kInternal};

// `Read` and `ReadRecord` share a sentence; their debug forms tell them apart.
class StreamCoalesceError : public TableError<StreamCoalesceError> {
 public:
  enum class Kind : int {
    ModifiedTime,
    CreateSpan,
    Iterate,
    Read,
    ReadRecord,
    ReadMeta,
    WriteMeta,
    Append,
    CompleteSpan,
    Dirsync,
    ReplaceIngestBufs,
    EnsureReadOnly,
  };
  static constexpr const ErrorDomain& kDomain = kStreamCoalesceDomain;
  static constexpr auto kCause = ErrorDebugForm::kCause;
  static constexpr ErrorVariant kVariants[] = {
      {"ModifiedTime", "failed to get system modified time", {}, kCause},
      {"CreateSpan", "could not create a new stable span", {}, kCause},
      {"Iterate", "could not read from the source buffer", {}, kCause},
      {"Read", "could not read the source event", {}, kCause},
      {"ReadRecord", "could not read the source event", {}, kCause},
      {"ReadMeta", "error reading stable span metadata", {}, kCause},
      {"WriteMeta", "error writing stable span metadata", {}, kCause},
      {"Append", "could not append an event to a new stable span", {}, kCause},
      {"CompleteSpan", "could not complete a new stable span", {}, kCause},
      {"Dirsync", "could not sync directory metadata", {}, kCause},
      {"ReplaceIngestBufs", "failed to replace ingest buffers with stable span", {}, kCause},
      {"EnsureReadOnly", "failed to make ingest buffers readonly", {}, kCause},
  };
  StreamCoalesceError(Kind k, Error cause) : TableError(k, {}, std::move(cause)) {}
};

inline constexpr ErrorDomain kCoalesceRunDomain{"stream coalesce run", ErrorCategory::kInternal};

// The run's own causes under `Read` and `Append`: a read ended because the run stopped, and
// event ids of a source that do not ascend (a damaged file the builder must not be handed).
class CoalesceRunError : public TableError<CoalesceRunError> {
 public:
  enum class Kind : int { Stopped, EventOrder };
  static constexpr const ErrorDomain& kDomain = kCoalesceRunDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"Stopped", "stopped"},
      {"EventOrder", "event {id} does not follow event {last}", {"id", "last"}},
  };
  static Error stopped() { return CoalesceRunError(Kind::Stopped).to_error(); }
  static Error event_order(u128 id, u128 last) {
    return CoalesceRunError(Kind::EventOrder, {id, last}).to_error();
  }

 private:
  friend TableError;
  using TableError::TableError;
};

}  // namespace oskel::bytes
