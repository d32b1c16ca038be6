#pragma once

// The error of building a feature model from stored records that do not agree with each other
// (overlapping spans, a duplicate id, a zero range...). Executions treat the same disagreement as
// a broken invariant and stop; stored metadata is outside input, so opening a store reports it.

#include <string>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kKernelModelDomain{"kernel model", ErrorCategory::kInvalidInput};

class KernelModelError : public TableError<KernelModelError> {
 public:
  enum class Kind : int { Inconsistent };
  static constexpr const ErrorDomain& kDomain = kKernelModelDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"Inconsistent", "{message}", {"message"}, ErrorDebugForm::kValue},
  };
  // The model's own message, e.g. "new stable span (..) overlaps existing span (10..20)".
  static KernelModelError inconsistent(std::string message) {
    return {Kind::Inconsistent, {ErrorText{std::move(message)}}};
  }

 private:
  friend TableError;
  using TableError::TableError;
};

}  // namespace oskel::bytes
