/*
 * Lists the names of the dimension columns that hold a value in the selected rows of a span. The
 * definition columns are walked first to gather metric names as split paths; a second walk then
 * goes over the user columns, drops the definitions, the metrics and what lies below a metric, and
 * delivers the rest as accessor text. The name set must be complete before the second walk, which
 * only reads it. An empty row mask ends the search before either walk, and a stopped sink ends the
 * second one.
 */
#include "oskel/columns/read/dimension/dimension_name_scan.h"

#include "oskel/columns/read/dimension/accessor_text.h"

#include <utility>

#include "oskel/columns/read/chunk/run_cursor.h"
#include "oskel/std/murmur3.h"
#include "oskel/std/platform/random.h"

namespace oskel::columns {

namespace {

using bytes::ColumnPath;
using bytes::ColumnWalkItem;

// The user path of a walked node that is a column, none for any other node.
std::optional<ColumnPath> user_column(const ColumnWalkItem& item) {
  if (!item.reader) return std::nullopt;
  auto path = ColumnPath::system_prefix(item.path);
  if (!path || path->kind != ColumnPath::Kind::Path) return std::nullopt;
  return path;
}

// Cuts at each dot and keeps empty pieces: `a.b` gives `a` and `b`, `a..b` has an empty middle
// segment, and an empty name gives one empty segment.
std::vector<std::string> split_at_dots(std::string_view name) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t dot = name.find('.');
    out.emplace_back(name.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    name.remove_prefix(dot + 1);
  }
}

// Visits the definition columns `@d`, N, `kind` of the span with N.
template <class Visit>
Result<void> walk_definitions(const bytes::ColumnSpanHandle& span, Visit&& visit) {
  auto walk = bytes::ColumnSpanReader::walk_columns_under(
      span, ColumnPath::user({std::string(kDefinitionSegment)}));
  if (!walk) return fail(walk.error().to_error());
  auto walked = bytes::run_column_walk(std::move(*walk), [&](ColumnWalkItem& item) -> Result<bool> {
    auto path = user_column(item);
    // Only a path of exactly three segments ending in `kind` is visited, so a definition with
    // several columns is reported through that one.
    if (!path || path->path.size() != 3 || path->path[2] != "kind") return true;
    OSKEL_TRY(visit(path->path[1]));
    return true;
  });
  if (!walked) return fail(walked.error().to_error());
  return {};
}

// Whether a shorter non-empty prefix of `path` is a metric's value path.
bool below_a_metric(const MetricNameSet& names, const std::vector<std::string>& path) {
  // For a path a.b.c the prefixes a and a.b are looked up, not a.b.c itself; the caller checks the
  // full path on its own. A path of one segment has no such prefix.
  std::vector<std::string> prefix;
  for (std::size_t n = 1; n < path.size(); ++n) {
    prefix.push_back(path[n - 1]);
    if (names.contains(prefix)) return true;
  }
  return false;
}

// Whether the column has a value in a row the mask selects: from the encoded reduction where
// the encoding has one, else from the first chunk of its runs.
Result<bool> has_value_under(DimensionColumn& column, const RowMask& mask) {
  // This check must come first, since the base reduce_encoded_any panics.
  if (column.supports_encoded_any()) {
    std::optional<value::Value> any = OSKEL_TRY(column.reduce_encoded_any(mask));
    // An absent or non-boolean answer counts as no value.
    return any && any->is_bool() && any->as_bool();
  }
  BoxedRunSource source = OSKEL_TRY(column.open_run_source(mask));
  RunCursor cursor = OSKEL_TRY(RunCursor::open(std::move(source)));
  return !cursor.exhausted;
}

}  // namespace

// The seed is random for each set built here, so nothing may rely on the order of iteration.
MetricNameSet::MetricNameSet()
    : set_(0, Hash{static_cast<std::uint32_t>(platform::random_u64())}) {}

std::size_t MetricNameSet::Hash::operator()(const std::vector<std::string>& path) const noexcept {
  // Starts from the segment count and multiplies before each addition, so the position of a
  // segment affects the hash and not just which segments there are.
  std::size_t h = path.size();
  for (const std::string& segment : path) {
    h = h * 0x9E3779B97F4A7C15ull + murmur3_x86_32(segment, seed);
  }
  return h;
}

Result<void> collect_definition_names(const bytes::ColumnSpanHandle& span,
                                      runtime::TaskExecutionContext& task, MetricNameSet& names) {
  return walk_definitions(span, [&](const std::string& name) -> Result<void> {
    OSKEL_TRY(task.check_budget());
    // The name is split so that it can compare equal to a column's path, which is held as
    // segments: `a.b` matches the column a, b.
    names.insert(split_at_dots(name));
    return {};
  });
}

Result<void> collect_definition_name_texts(const bytes::ColumnSpanHandle& span,
                                           runtime::TaskExecutionContext& task,
                                           std::vector<std::string>& names) {
  return walk_definitions(span, [&](const std::string& name) -> Result<void> {
    OSKEL_TRY(task.check_budget());
    names.push_back(name);
    return {};
  });
}

Result<void> scan_dimension_names(DimensionSpan& span, const MetricNameSet& names,
                                  runtime::TaskExecutionContext& task, const RowMask& mask,
                                  SearchRowSink& sink) {
  auto walk = bytes::ColumnSpanReader::walk_columns_under(span.handle(), ColumnPath::user({}));
  if (!walk) return fail(walk.error().to_error());
  auto walked = bytes::run_column_walk(std::move(*walk), [&](ColumnWalkItem& item) -> Result<bool> {
    auto path = user_column(item);
    if (!path || path->path.empty()) return true;
    if (path->path.front() == kDefinitionSegment || names.contains(path->path)) return true;
    const std::string name = path_accessor_text(path->path);
    std::unique_ptr<DimensionColumn> column = OSKEL_TRY(span.resolve_logical_column(*path));
    if (below_a_metric(names, path->path)) return true;
    OSKEL_TRY(task.check_budget());
    if (column && OSKEL_TRY(has_value_under(*column, mask))) {
      OSKEL_TRY(sink.deliver(value::Value::string(name)));
    }
    return !sink.stopped();
  });
  if (!walked) return fail(walked.error().to_error());
  return {};
}

Result<void> search_span_dimension_names(runtime::TaskExecutionContext& task, DimensionSpan& span,
                                         const std::optional<QueryRange>& range,
                                         const expr::Expression* condition, SearchRowSink& sink) {
  const RowMask mask = OSKEL_TRY(span.compute_restriction(task, condition, range));
  if (mask.selects_none()) return {};
  MetricNameSet names;
  OSKEL_TRY(collect_definition_names(span.handle(), task, names));
  return scan_dimension_names(span, names, task, mask, sink);
}

}  // namespace oskel::columns
