#pragma once

// Errors of reading the kernel's model.
// Declared from its table (see oskel/std/error_table.h); a wrapped lower error is the cause,
// never part of the sentence.

#include <optional>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kStoreModelReadDomain{"store model read", ErrorCategory::kInternal};

// Reading the kernel's model from the metadata.
class StoreModelReadError : public TableError<StoreModelReadError> {
 public:
  enum class Kind : int { IngestBufferMetadata };
  static constexpr const ErrorDomain& kDomain = kStoreModelReadDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"IngestBufferMetadata", "failed to read the store model", {}, ErrorDebugForm::kCause},
  };
  StoreModelReadError(Kind k, Error cause) : TableError(k, {}, std::move(cause)) {}
};

}  // namespace oskel::bytes
