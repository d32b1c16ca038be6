#pragma once

// The errors of the columnar layer's own steps: expressions that cannot run over the columns of
// a span, and reductions and restrictions that a logical column cannot answer.

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::columns {

inline constexpr ErrorDomain kColumnarDomain{"columnar", ErrorCategory::kInvalidInput};

class ColumnarError : public TableError<ColumnarError> {
 public:
  enum class Kind : int {
    InboundColumn,
    LogicalMissingReduction,
    LogicalMergedReduction,
    MergedRange,
    MergedComparison,
  };
  static constexpr const ErrorDomain& kDomain = kColumnarDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"InboundColumn", "inbound `col(N)` expressions are not allowed", {}},
      {"LogicalMissingReduction", "unsupported reduction operation for logical-missing", {}},
      {"LogicalMergedReduction", "unsupported reduction operation for logical-merged", {}},
      {"MergedRange", "unsupported range restriction", {}},
      {"MergedComparison", "unsupported comparison restriction", {}},
  };
  static Error make(Kind kind) { return ColumnarError(kind).to_error(); }

 private:
  friend TableError;
  using TableError::TableError;
};

}  // namespace oskel::columns
