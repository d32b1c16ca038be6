#pragma once

// Errors of truncating the event stream on tick boundaries.
// Declared from its table (see oskel/std/error_table.h); a wrapped lower error is the cause,
// never part of the sentence.

#include <cstdint>
#include <string>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kTruncationDomain{"truncation", ErrorCategory::kInternal};

class TruncationError : public TableError<TruncationError> {
 public:
  enum class Kind : int { InvalidRange, Truncate, EnsureReadOnly };
  static constexpr const ErrorDomain& kDomain = kTruncationDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"InvalidRange", "the range to truncate must be a multiple of the tick interval"},
      {"Truncate", "failed to record truncation", {}, ErrorDebugForm::kCause},
      {"EnsureReadOnly", "failed to make ingest buffers readonly", {}, ErrorDebugForm::kCause},
  };
  explicit TruncationError(Kind k) : TableError(k) {}
  TruncationError(Kind k, Error cause) : TableError(k, {}, std::move(cause)) {}
};

}  // namespace oskel::bytes
