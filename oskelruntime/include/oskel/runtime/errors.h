#pragma once

// Errors of the runtime services: cancellation, the poisoned unit of work, capacity limits and
// the runtime's message errors. All are `oskel::Error` values in `kRuntimeDomain`.

#include <cstdint>
#include <string>
#include <string_view>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::runtime {

enum class RuntimeErrc : int {
  // "an operation was canceled"
  kCanceled = 1,
  // "the task failed"; the first failure of the unit of work is its cause.
  kPoisoned = 2,
  // "exceeded {metric} limit of {limit} {unit} (observed {observed} {unit})"; detail CapacityError.
  kCapacity = 3,
  // "the runtime has been shut down"
  kShutDown = 4,
  // "attempt to add multiple tasks with the same id"
  kDuplicateTask = 5,
  // "baggage parser failed"
  kBaggageParse = 6,
  // the traceparent parse errors
  kTraceparent = 7,
  // several close handlers failed; the message lists theirs
  kCloseFailed = 8,
};

// Cancellation is its own category and an exceeded limit is a capacity error; the rest of the
// runtime's errors are internal.
constexpr ErrorCategory runtime_error_category(int code) {
  switch (static_cast<RuntimeErrc>(code)) {
    case RuntimeErrc::kCanceled: return ErrorCategory::kCancelled;
    case RuntimeErrc::kCapacity: return ErrorCategory::kCapacity;
    default: return ErrorCategory::kInternal;
  }
}

inline constexpr ErrorDomain kRuntimeDomain{"runtime", &runtime_error_category};

inline Error runtime_error(RuntimeErrc code, std::string message) {
  return Error(kRuntimeDomain, static_cast<int>(code), std::move(message));
}

// "an operation was canceled"
inline Error canceled_error() {
  return runtime_error(RuntimeErrc::kCanceled, "an operation was canceled");
}

// "the task failed", wrapping the failure that poisoned the unit of work.
inline Error poison_error(Error source) {
  return Error::wrap(kRuntimeDomain, static_cast<int>(RuntimeErrc::kPoisoned), "the task failed",
                     std::move(source));
}

// Whether the innermost cause of `e` is a cancellation (cancellation is told apart from failure
// by the root of the chain).
inline bool is_canceled(const Error& e) {
  return e.root().is(kRuntimeDomain, static_cast<int>(RuntimeErrc::kCanceled));
}

// A limit that was exceeded.
struct CapacityError {
  std::string_view metric;
  std::string_view unit;
  std::uint64_t limit = 0;
  std::uint64_t observed = 0;

  // Its one row of the engine's error tables.
  static constexpr ErrorVariant kVariant = {
      "CapacityError",
      "exceeded {metric} limit of {limit} {unit} (observed {observed} {unit})",
      {"metric", "limit", "observed", "unit"}};

  // "exceeded {metric} limit of {limit} {unit} (observed {observed} {unit})"
  std::string message() const;
  // CapacityError { metric: "...", limit: N, observed: N, unit: "..." }
  std::string debug_string() const;
  // The error value, with this record as its detail.
  Error to_error() const;

  friend bool operator==(const CapacityError&, const CapacityError&) = default;
};

}  // namespace oskel::runtime
