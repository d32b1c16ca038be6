#pragma once

// The dimension name scan: the names of a span's dimensions that have a value in at least one
// row a mask selects. By the naming of metric series spans, the definition of a metric named N
// (a dotted name) lies in the user columns `@d`, N, `kind` (beside it `unit` and `description`),
// and N's values in the columns whose path is N split at its dots; every other user column is a
// dimension. So the scan first gathers the metric names of the span into a set of paths, then
// walks the user columns in index order and lists each one that is neither under `@d` nor at or
// below a metric's path and that has a value under the mask.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "oskel/columns/read/chunk/row_mask.h"
#include "oskel/columns/read/dimension/dimension_span.h"
#include "oskel/columns/read/dimension/search_row_sink.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"

namespace oskel::columns {

// The first segment of the user columns that hold metric definitions.
inline constexpr std::string_view kDefinitionSegment = "@d";

// The value paths of a span's metrics. Paths come from stored data: each set hashes with a
// fresh random key.
class MetricNameSet {
 public:
  MetricNameSet();
  void insert(std::vector<std::string> path) { set_.insert(std::move(path)); }
  bool contains(const std::vector<std::string>& path) const { return set_.contains(path); }
  std::size_t size() const { return set_.size(); }

 private:
  struct Hash {
    std::uint32_t seed;
    std::size_t operator()(const std::vector<std::string>& path) const noexcept;
  };
  boost::unordered_flat_set<std::vector<std::string>, Hash> set_;
};

// Walks the user columns under `@d`: every column path of exactly the three segments `@d`, N,
// `kind` adds N split at every "." to `names`, after a task check. A failure of the walk comes
// wrapped in the span reader's error.
Result<void> collect_definition_names(const bytes::ColumnSpanHandle& span,
                                      runtime::TaskExecutionContext& task, MetricNameSet& names);
// The same walk, appending each N unsplit (the definition's name text) to `names`.
Result<void> collect_definition_name_texts(const bytes::ColumnSpanHandle& span,
                                           runtime::TaskExecutionContext& task,
                                           std::vector<std::string>& names);

// Lists, in index order, the names (rendered as accessors) of the user columns of `span` that
// are dimensions and have a value under `mask`, into the sink until its stopped flag is set. A
// failure of the walk's finish wins; any other failure comes wrapped in the span reader's error.
Result<void> scan_dimension_names(DimensionSpan& span, const MetricNameSet& names,
                                  runtime::TaskExecutionContext& task, const RowMask& mask,
                                  SearchRowSink& sink);

// The dimension search over one span: the mask of the condition within the range (a mask that
// selects no row lists nothing), the span's metric names, then the name scan.
Result<void> search_span_dimension_names(runtime::TaskExecutionContext& task, DimensionSpan& span,
                                         const std::optional<QueryRange>& range,
                                         const expr::Expression* condition, SearchRowSink& sink);

}  // namespace oskel::columns
