#pragma once

// The dimension value scan: the distinct values one dimension column takes in the rows a mask
// selects, delivered once each per span into the search sink. A column that keeps its distinct
// values in a dictionary answers from it without decoding rows; any other column is read run by
// run, one task check per run (a run stands for any number of rows with one value), and each
// value is looked up by a borrowed view so that only new values are copied.

#include <memory>
#include <optional>

#include "oskel/columns/read/chunk/row_mask.h"
#include "oskel/columns/read/chunk/run_source.h"
#include "oskel/columns/read/dimension/search_row_sink.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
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
};

// The scan proper, after the column was resolved (`column` is null when the span does not have
// it: nothing is delivered) and the mask computed. Stops at the first delivery that sets the
// sink's stopped flag.
Result<void> scan_logical_column_distinct(runtime::TaskExecutionContext& task,
                                          DimensionColumn* column, const RowMask& mask,
                                          SearchRowSink& sink);

}  // namespace oskel::columns
