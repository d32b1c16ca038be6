#pragma once

// The one error value of event stream reads: planning a read over ingest buffers and stable
// spans, opening and reading them, and decoding their payloads, declared from its table (see
// oskel/std/error_table.h). Each variant renders as a fixed sentence; a variant that wraps a lower
// error keeps it as its cause and does not repeat its text. `to_error()` gives an engine `Error` in `kStreamReadDomain` whose code is the variant's
// number, with the cause kept and this value attached as detail.

#include <optional>
#include <string>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kStreamReadDomain{"stream read", ErrorCategory::kInternal};

class StreamReadError : public TableError<StreamReadError> {
 public:
  enum class Kind : int {
    PlanRead,
    BeginReadStableSpan,
    BeginReadTick,
    ReadStableSpanFileMeta,
    ReadStableSpanMeta,
    ReadTickRecord,
    ReadStableSpanRecord,
    DecompressEvent,
    ReadRecordPayload,
    Eval,
    FindIngestBuf,
    FindStableSpan,
    InvalidReadRange,
    InvalidFileSet,
    BuildFileSet,
    ToData,
    AlreadyComplete,
  };
  static constexpr const ErrorDomain& kDomain = kStreamReadDomain;
  static constexpr auto kCause = ErrorDebugForm::kCause;
  static constexpr ErrorVariant kVariants[] = {
      {"PlanRead", "error planning a read", {}, kCause},
      {"BeginReadStableSpan", "error attempting to open a file to read", {}, kCause},
      {"BeginReadTick", "error attempting to open a tick to read", {}, kCause},
      {"ReadStableSpanFileMeta", "error attempting to get stable span file metadata", {}, kCause},
      {"ReadStableSpanMeta", "error reading stable span metadata", {}, kCause},
      {"ReadTickRecord", "error attempting to read from a tick", {}, kCause},
      {"ReadStableSpanRecord", "error attempting to read from a stable span", {}, kCause},
      {"DecompressEvent", "error attempting to decompress an event", {}, kCause},
      {"ReadRecordPayload", "error attempting to read an event payload", {}, kCause},
      {"Eval", "error evaluating the next record to read", {}, kCause},
      {"FindIngestBuf",
       "failed to find an ingest buffer with id {file_id} in tick {tick_range}",
       {"file_id", "tick_range"}},
      {"FindStableSpan", "failed to find a stable span with id {file_id}", {"file_id"}},
      {"InvalidReadRange", "range bounds {start}..{end} are invalid", {"start", "end"}},
      {"InvalidFileSet", "the file set couldn't be fully applied to the planned read"},
      {"BuildFileSet", "error attempting to build a file set", {}, kCause},
      {"ToData", "failed to convert into data", {}, kCause},
      {"AlreadyComplete", "the read transaction is already complete"},
  };

  // One tick of event ids: [start, start + tick_interval).
  struct Tick {
    u128 start = 0;
    u128 tick_interval = 0;
    // `TickRange { start: 0, tick_interval: 10 }`
    std::string debug() const;
  };

  // One bound of a read range over event ids.
  struct Bound {
    enum class Kind : std::uint8_t { Included, Excluded, Unbounded };
    Kind kind = Kind::Unbounded;
    u128 value = 0;
    static Bound included(u128 v) { return {Kind::Included, v}; }
    static Bound excluded(u128 v) { return {Kind::Excluded, v}; }
    static Bound unbounded() { return {Kind::Unbounded, 0}; }
    // `Included(10)`, `Excluded(4)`, `Unbounded`
    std::string debug() const;
  };

  // A variant that wraps a lower error (PlanRead to Eval, BuildFileSet, ToData).
  static StreamReadError wrapping(Kind kind, Error inner);
  static StreamReadError find_ingest_buf(u128 file_id, Tick tick_range) {
    return {Kind::FindIngestBuf, {file_id, tick_range}};
  }
  static StreamReadError find_stable_span(u128 file_id) {
    return {Kind::FindStableSpan, {file_id}};
  }
  static StreamReadError invalid_read_range(Bound start, Bound end) {
    return {Kind::InvalidReadRange, {start, end}};
  }
  static StreamReadError invalid_file_set() { return StreamReadError(Kind::InvalidFileSet); }
  static StreamReadError already_complete() { return StreamReadError(Kind::AlreadyComplete); }

  u128 file_id() const { return value_or<u128>(0); }
  Tick tick_range() const { return value_or<Tick>(1); }
  Bound start() const { return value_or<Bound>(0); }
  Bound end() const { return value_or<Bound>(1); }

 private:
  friend TableError;
  using TableError::TableError;
};

}  // namespace oskel::bytes
