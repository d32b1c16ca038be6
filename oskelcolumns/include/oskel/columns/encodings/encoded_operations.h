#pragma once

// The encodings layer through which the columnar aggregation and restriction layer asks its
// questions of a column span without decoding rows into chunks: reduce a logical column to one
// value, narrow the span's row mask by a restriction, or list a column's distinct values. The
// three traced entry points run inside a diagnostic span under the target
// "oskelcolumns::encodings" ("reduce {operation}", "restrict {restriction}", "distinct"); a
// failure is recorded on the span under "error" before it is returned.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/runtime/diagnostics.h"
#include "oskel/bytes/persistent/column_span/column_span_reader.h"
#include "oskel/columns/encodings/reduction.h"
#include "oskel/columns/read/chunk/row_mask.h"
#include "oskel/columns/read/descriptor/column_descriptor.h"
#include "oskel/columns/read/dimension/dimension_span.h"
#include "oskel/columns/read/logical/logical_column.h"
#include "oskel/columns/read/restrict/column_restriction.h"
#include "oskel/std/error.h"
#include "oskel/value/value/value.h"

namespace oskel::columns {

// The distinct values of one column over a mask: a dictionary's entries used by selected rows,
// or a split column's distinct part values. Handed out one by one, in no fixed order.
class DistinctValues final : public DictionaryDistinctValues {
 public:
  enum class Kind : std::uint8_t { JsonDictionary, StringDictionary, Split };
  DistinctValues(Kind kind, std::vector<value::Value> values)
      : kind_(kind), values_(std::move(values)) {}

  Kind kind() const { return kind_; }
  std::size_t size() const { return values_.size() - next_; }
  std::optional<value::Value> next() override {
    if (next_ == values_.size()) return std::nullopt;
    return std::move(values_[next_++]);
  }

 private:
  Kind kind_;
  std::vector<value::Value> values_;  // owned copies
  std::size_t next_ = 0;
};

// The distinct values of a logical column: none for `Missing`, one set for `Single`, the exact
// column's and its one nested column's sets for `Merged` (with the nested column's path).
struct LogicalDistinct {
  std::optional<DistinctValues> exact;
  std::optional<DistinctValues> nested;
  const std::vector<std::string>* nested_path = nullptr;
};

// The distinct values of a logical column one by one: a single column's, or a merged column's
// primary values and then its one secondary's values, each wrapped in one-member objects along
// the secondary's path below the merged one.
class LogicalDistinctValues final : public DictionaryDistinctValues {
 public:
  explicit LogicalDistinctValues(LogicalDistinct d) : d_(std::move(d)) {}
  std::optional<value::Value> next() override;

 private:
  LogicalDistinct d_;
};

// The dictionary distinct values (kinds 7 and 9): every entry when every row is selected (no id
// is read), else the entries the selected rows use, the walk stopping once all were seen.
Result<DistinctValues> dictionary_distinct_values(const ColumnDescriptor& column,
                                                  const RowMask& mask,
                                                  const bytes::ColumnSpanHandle& span);

// The logical-column operations of the columnar layer. A `Single` column asks its descriptor. A
// `Missing` column counts 0, has no sum, minimum, maximum, first, last or any-defined value (the
// other reductions are "unsupported reduction operation for logical-missing") and keeps no row
// under any restriction. A `Merged` column counts its primary and its one secondary together,
// sums its primary, is any-defined when a part is, and refuses the other reductions ("unsupported
// reduction operation for logical-merged"); it keeps every row for `Existence` and for `Produces`
// admitting objects, tests its primary for the other `Produces`, `Substring` and `Type` tests, and
// keeps the rows where some part is present for `Presence` (and for `Type` admitting objects,
// the primary taking the type test); a `Range` or `Comparison` on it is an error.
Result<ReductionValue> reduce_logical_column(const RowMask& mask, ReductionOperation op,
                                             const LogicalColumn& column,
                                             const bytes::ColumnSpanHandle& span);
Result<void> restrict_logical_column(const LogicalColumn& column,
                                     const ColumnRestriction& restriction,
                                     const bytes::ColumnSpanHandle& span, RowMask& mask);
// A decision from the descriptors alone, or none (undecided): a `Missing` column keeps no row;
// `Existence`, and `Produces` admitting objects on a merged column, keep every row.
std::optional<bool> restrict_in_constant_time(const LogicalColumn& column,
                                              const ColumnRestriction& restriction);
Result<LogicalDistinct> distinct_logical_column(const RowMask& mask, const LogicalColumn& column,
                                                const bytes::ColumnSpanHandle& span);

// Whether a column's encoding answers a reduction without evaluating rows: by encoding kind for
// one descriptor; for a logical column, a missing one answers the value-free reductions, a merged
// one the counts (one primary and one secondary), its primary's sums and any-defined.
bool descriptor_supports_reduction(const ColumnDescriptor& column, ReductionOperation op);
bool supports_encoded_reduction(const LogicalColumn& column, ReductionOperation op);

Result<ReductionValue> reduce_encoded_column(const RowMask& mask, ReductionOperation op,
                                             const LogicalColumn& column,
                                             const bytes::ColumnSpanHandle& span);
Result<void> restrict_encoded_column(const LogicalColumn& column,
                                     const ColumnRestriction& restriction,
                                     const bytes::ColumnSpanHandle& span, RowMask& mask);
Result<LogicalDistinct> distinct_encoded_column(const RowMask& mask, const LogicalColumn& column,
                                                const bytes::ColumnSpanHandle& span);

// The engine-side seam of the diagnostic spans of these operations. Without a sink installed,
// spans cost a check of one pointer.
class EncodingSpanSink {
 public:
  virtual ~EncodingSpanSink() = default;
  // A span opens: its name, target, and property (name and value; empty for "distinct").
  virtual void open(std::string_view name, std::string_view target, std::string_view property,
                    std::string_view value) = 0;
  // The operation failed: the error's message under "error".
  virtual void record_error(std::string_view message) = 0;
  virtual void close() = 0;
};
// Installs the sink of the calling thread (null removes it); the previous one is returned.
EncodingSpanSink* set_encoding_span_sink(EncodingSpanSink* sink);

// One span, opened when made and closed when destroyed, on the calling thread's sink when there
// is one and as an engine diagnostic span (emitted when the thread's trace is sampled and the
// diagnostics are listening, or an analyze run is capturing); `finish` records a failed result
// under "error" and hands the result back.
class TracedColumnSpan {
 public:
  TracedColumnSpan(std::string_view name, std::string_view target, std::string_view property,
                   std::string_view value);
  ~TracedColumnSpan();
  TracedColumnSpan(const TracedColumnSpan&) = delete;
  TracedColumnSpan& operator=(const TracedColumnSpan&) = delete;
  // Records one more property on the engine span.
  void record(std::string_view property, std::string value) {
    diagnostic_.record(property, runtime::DiagnosticValue(std::move(value)));
  }
  template <class T>
  T finish(T result) {
    if (!result) {
      if (sink_) sink_->record_error(result.error().full_message());
      diagnostic_.fail(result.error());
    }
    return result;
  }

 private:
  EncodingSpanSink* sink_;
  runtime::DiagnosticSpan diagnostic_;
};

}  // namespace oskel::columns
