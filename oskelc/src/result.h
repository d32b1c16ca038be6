#pragma once

// What every export shares: result kinds and ids, the calling thread's last result, and the frame
// that runs an export body (null checks, text decoding, error conversion, panic interception).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <vector>

#include "oskel/runtime/metrics.h"
#include "oskel/std/error.h"
#include "oskel/std/panic.h"

namespace oskel::c {

enum class ResultKind : uint32_t {
  Ok = 0,
  Done = 1,
  BufferTooSmall = 2,
  OperationCanceled = 3,
  SyntaxError = 4,
  ValidationError = 5,
  CapacityError = 6,
  ExhaustedError = 7,
  ArgumentNull = 8,
  InternalError = 9,
  Panic = 10,
  IOError = 11,
  ArgumentOutOfRange = 12,
  InvalidOperation = 13,
};

std::string_view kind_name(ResultKind kind);
// The message a result of this kind carries when its body recorded none (empty for successes).
std::string_view default_message(ResultKind kind);
inline bool is_success(ResultKind kind) {
  return kind == ResultKind::Ok || kind == ResultKind::Done;
}

struct OskelResult {
  ResultKind kind = ResultKind::Ok;
  uint32_t id = 0;

  uint64_t raw() const { return static_cast<uint64_t>(kind) | (static_cast<uint64_t>(id) << 32); }
  // The debug form, e.g. "OskelResult { kind: Ok, id: 0 }".
  std::string debug() const;
  friend bool operator==(const OskelResult&, const OskelResult&) = default;
};

inline constexpr OskelResult kOk{ResultKind::Ok, 0};
inline constexpr OskelResult kDone{ResultKind::Done, 0};

// Takes the next process-wide result id (wraps silently at 2^32).
uint32_t next_result_id();

struct LastResult {
  std::optional<std::string> message;
  OskelResult result;
};

// The calling thread's last-result slot (created empty on first use, destroyed with the thread).
std::optional<LastResult>& last_result_slot();

// Records an ArgumentNull result naming `name` and yields it.
OskelResult argument_null(std::string_view name);

// Records an error result of `kind` (not a success) with `message` and yields it.
OskelResult error_result(ResultKind kind, std::string message);

// Converts an engine error into a result kind by the type of its innermost cause, records the
// message built from the whole chain and yields the result with a fresh id.
OskelResult result_from_error(const Error& error);

// The kind an error chain maps to (by its innermost cause).
ResultKind kind_for_error(const Error& error);

// "{text}.\n" then one "   caused by: {cause}\n" line per cause, outermost first.
std::string error_message(const Error& error);

// Decodes a host text argument (pointer and byte length) as strict UTF-8.
Result<std::string_view> decode_text(const uint8_t* data, size_t len);

// Process-wide counters kept about results.
struct AbiCounters {
  uint64_t panics;
  uint64_t internal_errors;
  uint64_t io_errors;
};
AbiCounters abi_counters();
// ABI_PANIC, ABI_INTERNAL_ERROR and ABI_IO_ERROR, in that order.
std::vector<runtime::MetricDescriptor> abi_metric_descriptors();

// The number of error-level "panic intercepted at the ABI boundary" events emitted, and the
// `err` property of the latest one (for tests; the events go to the diagnostics framework).
uint64_t panic_events_emitted();
std::string last_panic_event_err();

namespace detail {
void frame_enter();
OskelResult frame_finish(OskelResult returned);
OskelResult frame_panic(const std::string* payload_text);
void count_panic_free();
}  // namespace detail

// Runs one export body in the frame. The body returns either an OskelResult (success or an error
// kind it chose) or a Result<OskelResult> whose error is converted by its innermost cause.
template <class Body>
uint64_t run_export(Body&& body) {
  detail::frame_enter();
  try {
    OskelResult r;
    if constexpr (std::is_same_v<std::invoke_result_t<Body>, OskelResult>) {
      r = std::forward<Body>(body)();
    } else {
      auto out = std::forward<Body>(body)();
      r = out.has_value() ? *out : result_from_error(out.error());
    }
    return detail::frame_finish(r).raw();
  } catch (const Panic& p) {
    return detail::frame_panic(&p.message()).raw();
  } catch (...) {
    return detail::frame_panic(nullptr).raw();
  }
}

}  // namespace oskel::c
