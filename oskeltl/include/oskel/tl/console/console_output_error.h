#pragma once

// The failures of the console outputs: a result that does not have the shape its output needs.
// Each names the expectation that was broken.

#include "oskel/std/error_table.h"

namespace oskel::tl {

inline constexpr ErrorDomain kConsoleOutputDomain{"console output", ErrorCategory::kInternal};

class ConsoleOutputError : public TableError<ConsoleOutputError> {
 public:
  enum class Kind : int {
    SecondRow,
    RowLength,
    PlanSingleValue,
    PlanString,
    AnalyzeSingleValue,
    AnalyzeObject,
    AnalyzeEventsKey,
    AnalyzeEventsArray,
    SpanEventObject,
    MissingSpanId,
    SpanIdString,
    SpanParentString,
    SpanIdHex,
    MissingEndTimestamp,
    EndTimestampString,
    EndTimestampInvalid,
    StartTimestampString,
    StartTimestampInvalid,
    MissingSpanMessage,
    SpanMessageString,
  };
  static constexpr const ErrorDomain& kDomain = kConsoleOutputDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"SecondRow", "assertion failed: !self.done"},
      {"RowLength", "the length of the incoming row doesn't match the table"},
      {"PlanSingleValue", "plans produce a single value"},
      {"PlanString", "plans produce a string value"},
      {"AnalyzeSingleValue", "analyze queries produce a single value"},
      {"AnalyzeObject", "analyze queries produce an object value"},
      {"AnalyzeEventsKey", "analyze queries produce an `events` key"},
      {"AnalyzeEventsArray", "analyze queries produce an `events` array"},
      {"SpanEventObject", "span events are objects"},
      {"MissingSpanId", "missing span id"},
      {"SpanIdString", "span ids are strings"},
      {"SpanParentString", "span parents are strings"},
      {"SpanIdHex", "span ids are hex coded numbers"},
      {"MissingEndTimestamp", "missing end timestamp"},
      {"EndTimestampString", "end timestamps are strings"},
      {"EndTimestampInvalid", "end timestamp is invalid"},
      {"StartTimestampString", "start timestamps are strings"},
      {"StartTimestampInvalid", "start timestamp is invalid"},
      {"MissingSpanMessage", "missing span message"},
      {"SpanMessageString", "span messages are strings"},
  };

  static ConsoleOutputError of(Kind kind) { return ConsoleOutputError(kind); }
  // The engine error of `kind`.
  static Error error(Kind kind) { return ConsoleOutputError(kind).to_error(); }

 private:
  using TableError::TableError;
  friend TableError;
};

}  // namespace oskel::tl
