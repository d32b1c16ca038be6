#pragma once

// Errors of restricting a read with id ranges or read heads.
// Declared from its table (see oskel/std/error_table.h); a wrapped lower error is the cause,
// never part of the sentence.

#include <optional>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kReadFilterDomain{"read filter", ErrorCategory::kInvalidInput};

// A read restricted by id ranges or read heads met a file it cannot be matched against.
class ReadFilterError : public TableError<ReadFilterError> {
 public:
  enum class Kind : int {
    InvalidIngestBufIdRange,
    InvalidIngestBufReadHead,
    InvalidStableSpanReadHead,
    InvalidStableSpanIdRange,
    InvalidColumnSpanReadHead,
    InvalidColumnSpanIdRange,
    ToData,
  };
  static constexpr const ErrorDomain& kDomain = kReadFilterDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"InvalidIngestBufIdRange", "ingest buffers cannot be filtered using id ranges"},
      {"InvalidIngestBufReadHead", "ingest buffer read head is not compatible with the filter"},
      {"InvalidStableSpanReadHead", "stable spans cannot be filtered using read heads"},
      {"InvalidStableSpanIdRange", "stable span logical range is not compatible with the filter"},
      {"InvalidColumnSpanReadHead", "column spans cannot be filtered using read heads"},
      {"InvalidColumnSpanIdRange", "column span range is not compatible with the filter"},
      {"ToData", "failed to convert into data", {}, ErrorDebugForm::kCause},
  };
  explicit ReadFilterError(Kind k) : TableError(k) {}
  ReadFilterError(Kind k, Error cause) : TableError(k, {}, std::move(cause)) {}
};

}  // namespace oskel::bytes
