#pragma once

// Reductions and distinct values of split columns, answered from the parts, their row counts
// and, where the mask is partial or the parts do not cover the span, by walking each part's row
// runs against the mask, never producing a value per row. Walks stop early: min and max at a
// part's first selected row, any(true) and distinct values at the first selected row of a part.

#include <cstdint>
#include <optional>
#include <vector>

#include "oskel/bytes/persistent/column_span/column_span_reader.h"
#include "oskel/columns/encodings/reduction.h"
#include "oskel/columns/read/chunk/row_mask.h"
#include "oskel/columns/read/descriptor/column_descriptor.h"
#include "oskel/columns/read/restrict/column_restriction.h"
#include "oskel/std/error.h"
#include "oskel/value/value/value.h"

namespace oskel::columns {

// A split column's row estimate for a restriction.
struct SplitCountEstimate {
  enum class Kind : std::uint8_t { NoEstimate, Count, Unsupported };
  Kind kind = Kind::NoEstimate;
  std::uint64_t rows = 0;
};

struct SplitColumn {
  static Result<ReductionValue> reduce(const SplitDescriptor& split, ReductionOperation op,
                                       const RowMask& mask, const bytes::ColumnSpanHandle& span);
  static std::uint64_t distinct_count(const SplitDescriptor& split);
  // The distinct values held by selected rows (values equal under `Value::eq` count once).
  static Result<std::vector<value::Value>> distinct_values(const SplitDescriptor& split,
                                                           const RowMask& mask,
                                                           const bytes::ColumnSpanHandle& span);
  static SplitCountEstimate count_matching(const SplitDescriptor& split,
                                           const ColumnRestriction& restriction);
};

}  // namespace oskel::columns
