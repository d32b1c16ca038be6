#pragma once

// Errors of index lookups and index reads.
// Declared from its table (see oskel/std/error_table.h); a wrapped lower error is the cause,
// never part of the sentence.

#include <optional>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kIndexLookupDomain{"index lookup", ErrorCategory::kInternal};
inline constexpr ErrorDomain kIndexReadDomain{"index read", ErrorCategory::kInternal};

// An index lookup of the storage procedures. `OpenIndexSet` wraps the index set error.
class IndexLookupError : public TableError<IndexLookupError> {
 public:
  enum class Kind : int { OpenIndexSet, AlreadyComplete };
  static constexpr const ErrorDomain& kDomain = kIndexLookupDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"OpenIndexSet", "error opening an index set", {}, ErrorDebugForm::kCause},
      {"AlreadyComplete", "the read transaction is already complete"},
  };
  explicit IndexLookupError(Kind k) : TableError(k) {}
  IndexLookupError(Kind k, Error cause) : TableError(k, {}, std::move(cause)) {}
};

// An index read that also reads ingest buffer metadata.
class IndexReadError : public TableError<IndexReadError> {
 public:
  enum class Kind : int { IngestBufferMetadata, OpenIndexSet, AlreadyComplete };
  static constexpr const ErrorDomain& kDomain = kIndexReadDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"IngestBufferMetadata", "error reading ingest buffer metadata", {}, ErrorDebugForm::kCause},
      {"OpenIndexSet", "error opening an index set", {}, ErrorDebugForm::kCause},
      {"AlreadyComplete", "the read transaction is already complete"},
  };
  explicit IndexReadError(Kind k) : TableError(k) {}
  IndexReadError(Kind k, Error cause) : TableError(k, {}, std::move(cause)) {}
};

}  // namespace oskel::bytes
