#pragma once

// The one error value of event stream reads: planning a read over ingest buffers and stable
// spans, opening and reading them, and decoding their payloads. Each variant renders as a fixed
// sentence; a variant that wraps a lower error keeps it as its cause and does not repeat its
// text. `to_error()` gives an engine `Error` in `kStreamReadDomain` whose code is the variant's
// number, with the cause kept and this value attached as detail.

#include <optional>
#include <string>

#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kStreamReadDomain{"stream read", ErrorCategory::kInternal};

class StreamReadError {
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
  static StreamReadError find_ingest_buf(u128 file_id, Tick tick_range);
  static StreamReadError find_stable_span(u128 file_id);
  static StreamReadError invalid_read_range(Bound start, Bound end);
  static StreamReadError invalid_file_set() { return StreamReadError(Kind::InvalidFileSet); }
  static StreamReadError already_complete() { return StreamReadError(Kind::AlreadyComplete); }

  Kind kind() const { return kind_; }
  const std::optional<Error>& cause() const { return cause_; }
  u128 file_id() const { return file_id_; }
  const Tick& tick_range() const { return tick_; }
  const Bound& start() const { return start_; }
  const Bound& end() const { return end_; }

  // The display sentence.
  std::string message() const;
  // The variant name, with its inner value in parentheses or its named fields in braces.
  std::string debug() const;
  Error to_error() const;

 private:
  explicit StreamReadError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::optional<Error> cause_;
  u128 file_id_ = 0;
  Tick tick_;
  Bound start_, end_;
};

}  // namespace oskel::bytes
