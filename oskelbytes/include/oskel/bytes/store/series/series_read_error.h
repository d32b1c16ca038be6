#pragma once

// The error of metric series reads and of the record sources that read ticks: planning, opening a
// tick or a column span, reading its records and decoding them, declared from its table (see
// oskel/std/error_table.h). A variant that wraps a lower error keeps it as its cause and does not
// repeat its text; opening a tick and opening a span share one sentence.

#include <utility>
#include <vector>

#include "oskel/bytes/store/stream/read/stream_read_error.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kSeriesReadDomain{"series read", ErrorCategory::kInternal};

class SeriesReadError : public TableError<SeriesReadError> {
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
  static constexpr const ErrorDomain& kDomain = kSeriesReadDomain;
  static constexpr auto kCause = ErrorDebugForm::kCause;
  static constexpr ErrorVariant kVariants[] = {
      {"BeginReadTick", "error attempting to open a tick to read", {}, kCause},
      {"BeginReadSpan", "error attempting to open a tick to read", {}, kCause},
      {"InvalidReadRange", "range bounds {start}..{end} are invalid", {"start", "end"}},
      {"InvalidFileSet", "the file set couldn't be fully applied to the planned read"},
      {"BuildFileSet", "error attempting to build a file set", {}, kCause},
      {"PlanRead", "error planning a read", {}, kCause},
      {"ReadTickRecord", "error attempting to read from a tick", {}, kCause},
      {"ReadRecordPayload", "error attempting to read an event payload", {}, kCause},
      {"DecompressEvent", "error attempting to decompress an event", {}, kCause},
      {"ToData", "failed to convert into data", {}, kCause},
      {"Eval", "error evaluating the next record to read", {}, kCause},
      {"AlreadyComplete", "the read transaction is already complete"},
  };

  using Bound = StreamReadError::Bound;

  // A variant that wraps a lower error (every one but InvalidReadRange, InvalidFileSet and
  // AlreadyComplete); any other kind stops the program.
  static SeriesReadError wrapping(Kind kind, Error inner);
  static SeriesReadError invalid_read_range(Bound start, Bound end) {
    return {Kind::InvalidReadRange, {start, end}};
  }
  static SeriesReadError invalid_file_set() { return SeriesReadError(Kind::InvalidFileSet); }
  static SeriesReadError already_complete() { return SeriesReadError(Kind::AlreadyComplete); }

  Bound start() const { return value_or<Bound>(0); }
  Bound end() const { return value_or<Bound>(1); }

 private:
  friend TableError;
  using TableError::TableError;
};

}  // namespace oskel::bytes
