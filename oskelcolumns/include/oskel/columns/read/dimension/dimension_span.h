#pragma once

// What the dimension scans of a metric series search need of one column span: its id index (the
// opened span file), the row mask of a condition within the query's range, and its logical
// columns. The columnar layer implements it over a span's read context; the scans see only this.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "oskel/bytes/persistent/column_span/column_span_format.h"
#include "oskel/bytes/persistent/column_span/column_span_reader.h"
#include "oskel/columns/read/chunk/row_mask.h"
#include "oskel/columns/read/chunk/run_source.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/u128.h"
#include "oskel/value/expr/tree.h"
#include "oskel/value/value/value.h"

namespace oskel::columns {

// The distinct dictionary values present under a mask, borrowed from the column; none at the end.
class DictionaryDistinctValues {
 public:
  virtual ~DictionaryDistinctValues() = default;
  virtual std::optional<value::Value> next() = 0;
};

// What the scan needs of a resolved logical column of the span.
class DimensionColumn {
 public:
  virtual ~DimensionColumn() = default;
  // True for the dictionary encodings (and split columns whose parts all are).
  virtual bool has_dictionary_distinct() const = 0;
  virtual Result<std::unique_ptr<DictionaryDistinctValues>> dictionary_distinct(
      const RowMask& mask) = 0;
  // The column's runs over the rows the mask selects.
  virtual Result<BoxedRunSource> open_run_source(const RowMask& mask) = 0;
  // Whether the encoding answers `any(true)` under a mask without decoding rows, and that answer
  // (a true boolean when some selected row has a value; none when no row counts).
  virtual bool supports_encoded_any() const { return false; }
  virtual Result<std::optional<value::Value>> reduce_encoded_any(const RowMask& mask);
};

// A column of a span as a search names it: a system column or a user path.
using ColumnSelector = bytes::ColumnPath;

// The query's id range, when a span reaches beyond it: only the span's rows inside it are
// searched.
struct QueryRange {
  u128 start = 0;
  u128 end = 0;
};

class DimensionSpan {
 public:
  virtual ~DimensionSpan() = default;

  // The opened span file, whose id index the name scans walk.
  virtual const bytes::ColumnSpanHandle& handle() const = 0;

  // The rows that `condition` (none: every row) selects within `range` (none: the whole span).
  virtual Result<RowMask> compute_restriction(runtime::TaskExecutionContext& task,
                                              const expr::Expression* condition,
                                              const std::optional<QueryRange>& range) = 0;

  // The logical column that `selector` names; null when the span does not have it.
  virtual Result<std::unique_ptr<DimensionColumn>> resolve_logical_column(
      const ColumnSelector& selector) = 0;

  // Groups the rows the mask selects by the values of `keys` and hands each group's row (the key
  // values, then the last value of `last_of` in the group) to `row`, which answers whether to go
  // on.
  using GroupRow = std::function<Result<bool>(std::span<const value::Value> row)>;
  virtual Result<void> aggregate_last(runtime::TaskExecutionContext& task,
                                      std::span<const expr::Expression> keys,
                                      const expr::Expression& last_of, const RowMask& mask,
                                      const GroupRow& row) = 0;
};

constexpr ErrorCategory dimension_scan_error_category(int code);
inline constexpr ErrorDomain kDimensionScanDomain{"dimension scan", &dimension_scan_error_category};

class DimensionScanError : public TableError<DimensionScanError> {
 public:
  enum class Kind : int { NotSingleLogicalColumn, FramesDelivered };
  static constexpr const ErrorDomain& kDomain = kDimensionScanDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"NotSingleLogicalColumn", "the accessor is not a single logical column", {}},
      {"FramesDelivered", "a dimension value scan delivers values, not frames", {}},
  };
  static DimensionScanError not_single_logical_column() {
    return DimensionScanError(Kind::NotSingleLogicalColumn);
  }
  static DimensionScanError frames_delivered() { return DimensionScanError(Kind::FramesDelivered); }

 private:
  using TableError::TableError;
  friend TableError;
};

// A scan asked of a column that cannot answer it is the request's fault; a frame handed to a
// sink of values only comes from a broken scan.
constexpr ErrorCategory dimension_scan_error_category(int code) {
  return static_cast<DimensionScanError::Kind>(code) == DimensionScanError::Kind::FramesDelivered
             ? ErrorCategory::kInternal
             : ErrorCategory::kInvalidInput;
}

}  // namespace oskel::columns
