#include "oskel/columns/write/column_concat.h"

#include <boost/unordered/unordered_flat_set.hpp>
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "oskel/columns/eval/column_expression_conversion.h"
#include "oskel/columns/read/chunk/column_value_sources.h"
#include "oskel/columns/read/logical/logical_column.h"
#include "oskel/columns/restrict/processing.h"
#include "oskel/std/platform/random.h"
#include "oskel/value/json/write.h"

namespace oskel::columns {

namespace {

constexpr std::uint64_t kRunsPerChunk = 256;

std::unexpected<ConcatFailure> failed(Error cause, std::optional<std::size_t> source) {
  return std::unexpected(ConcatFailure{std::move(cause), source});
}

std::string display(const ColumnPathBuf& path) {
  if (path.kind == ColumnPathBuf::Kind::System) {
    if (path.name == kTimestampColumn) return "timestamp(id())";
    if (path.name == kSequenceColumn) return "sequence(id())";
    return "sys('" + path.name + "')";
  }
  std::string out = "this";
  for (const std::string& s : path.path) {
    out += '.';
    out += s;
  }
  return out;
}

// The descriptor of the column at exactly `path` (null when the span has no such column), held
// by the context's resolution of the path.
struct FoundColumn {
  SharedLogicalColumn owner;
  const ColumnDescriptor* descriptor = nullptr;
};
Result<FoundColumn> column_at(ColumnSpanReadContext& context, const ColumnPathBuf& path) {
  FoundColumn out{OSKEL_TRY(context.resolve_logical_column(path)), nullptr};
  if (const LogicalColumn::Single* single = out.owner->single()) out.descriptor = &single->descriptor;
  if (const LogicalColumn::Merged* merged = out.owner->merged(); merged && merged->exact)
    out.descriptor = &*merged->exact;
  return out;
}

// Calls f(start_row, count, value) for every run of the column over all `rows` rows.
template <class F>
Result<void> for_each_run(const ColumnDescriptor& column, ColumnSpanReadContext& context,
                          std::uint64_t rows, F&& f) {
  const RowMask mask = RowMask::all(rows);
  BoxedRunSource source = OSKEL_TRY(open_column_chunk_source(column, context, mask));
  ValueChunk chunk(kRunsPerChunk);
  for (;;) {
    chunk.clear();
    const bool exhausted = OSKEL_TRY(source->fill(chunk));
    while (!chunk.empty()) {
      ValueRun run = chunk.take();
      OSKEL_TRY(f(run.start_row, run.row_count, run.item));
    }
    if (exhausted) return {};
  }
}

std::optional<std::uint64_t> as_u64(const value::Value& v) {
  if (v.is_uint128()) {
    const u128 x = v.as_uint128();
    if (x > UINT64_MAX) return std::nullopt;
    return static_cast<std::uint64_t>(x);
  }
  if (!v.is_decimal()) return std::nullopt;
  const Decimal stored = v.as_decimal();
  // Keys are written as whole numbers: only another form needs normalising.
  if (stored.scale() == 0 && !stored.negative()) {
    if (stored.coefficient() > UINT64_MAX) return std::nullopt;
    return static_cast<std::uint64_t>(stored.coefficient());
  }
  const Decimal d = stored.normalized();
  if (d.scale() != 0 || (d.negative() && !d.is_zero())) return std::nullopt;
  if (d.coefficient() > UINT64_MAX) return std::nullopt;
  return static_cast<std::uint64_t>(d.coefficient());
}

// One `sys` key column of a source: exactly `expected` unsigned integers, in row order.
Result<std::vector<std::uint64_t>> read_key_column(ColumnSpanReadContext& context,
                                                   std::string_view name,
                                                   std::uint64_t expected) {
  const ColumnPathBuf path = ColumnPathBuf::system(std::string(name));
  const FoundColumn column = OSKEL_TRY(column_at(context, path));
  if (!column.descriptor) return fail(Error::generic("missing `" + display(path) + "` column"));
  std::vector<std::uint64_t> out;
  out.reserve(static_cast<std::size_t>(expected));
  OSKEL_TRY(for_each_run(*column.descriptor, context, expected,
                         [&](std::uint64_t, std::uint64_t count,
                             const value::Value& v) -> Result<void> {
                           const std::optional<std::uint64_t> n = as_u64(v);
                           if (!n)
                             return fail(Error::generic("incompatible `" + display(path) +
                                                        "` value"));
                           if (out.size() + count > expected) {
                             out.resize(static_cast<std::size_t>(expected + 1));
                             return {};
                           }
                           out.insert(out.end(), static_cast<std::size_t>(count), *n);
                           return {};
                         }));
  if (out.size() != expected)
    return fail(Error::generic("expected " + std::to_string(expected) + " `" + display(path) +
                               "` values but found " + std::to_string(out.size())));
  return out;
}

// A value read from a column as the column writers take it; `text` and `decimal` hold what the
// input views.
JsonInput input_of(const value::Value& v, std::string& text, Decimal& decimal) {
  if (v.is_null()) return JsonInput::null();
  if (v.is_bool()) return JsonInput::boolean_value(v.as_bool());
  if (v.is_string()) {
    text = quote_json_string(v.as_str());
    return JsonInput::string(text, text.find('\\') != std::string::npos);
  }
  text = value::write_json_string(v);
  if (v.is_object()) return JsonInput{json::JsonTapeKind::Object, text};
  if (v.is_array()) return JsonInput{json::JsonTapeKind::Array, text};
  JsonInput number = JsonInput::number(text);
  if (v.is_decimal()) {
    decimal = v.as_decimal();
    number.decimal = &decimal;
  }
  return number;
}

struct PathHash {
  std::uint64_t seed;
  std::size_t operator()(const UserColumnPath& path) const noexcept {
    std::uint64_t h = seed ^ path.size();
    for (const std::string& s : path) h = XXH3_64bits_withSeed(s.data(), s.size(), h) ^ s.size();
    return static_cast<std::size_t>(h);
  }
};

// What one source gives: its rows [first, first + kept) of `rows`.
struct SourceRows {
  std::uint64_t rows = 0;
  std::uint64_t first = 0;
  std::uint64_t kept = 0;
};

}  // namespace

Result<RecordColumns, ConcatFailure> concat_span_columns(std::span<const ConcatSource> sources) {
  std::vector<std::unique_ptr<ColumnSpanReadContext>> contexts;
  contexts.reserve(sources.size());
  for (const ConcatSource& s : sources)
    contexts.push_back(std::make_unique<ColumnSpanReadContext>(*s.span));

  // Row counts.
  std::vector<SourceRows> counts(sources.size());
  const ColumnPathBuf statistics = ColumnPathBuf::system(std::string(kStatisticsColumn));
  for (std::size_t i = 0; i < sources.size(); ++i) {
    auto column = bytes::ColumnSpanReader::read_column_by_path(*sources[i].span, statistics);
    if (!column) return failed(column.error().to_error(), i);
    if (!*column) return failed(Error::generic("missing `sys_statistics` column"), i);
    auto rows = column_span_row_count(*sources[i].span);
    if (!rows) return failed(std::move(rows).error(), i);
    counts[i].rows = *rows;
  }

  // Keys, and the stretch of each source's rows its kept id range holds.
  RecordColumnsBuilder out;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    auto timestamps = read_key_column(*contexts[i], kTimestampColumn, counts[i].rows);
    if (!timestamps) return failed(std::move(timestamps).error(), i);
    auto sequences = read_key_column(*contexts[i], kSequenceColumn, counts[i].rows);
    if (!sequences) return failed(std::move(sequences).error(), i);
    bool started = false;
    for (std::uint64_t r = 0; r < counts[i].rows; ++r) {
      const u128 id = make_u128((*timestamps)[r], (*sequences)[r]);
      if (id < sources[i].start || id >= sources[i].end) {
        if (started) break;
        continue;
      }
      if (!started) {
        started = true;
        counts[i].first = r;
      }
      ++counts[i].kept;
      if (auto added = out.add_keys((*sequences)[r], (*timestamps)[r]); !added)
        return failed(std::move(added).error(), i);
    }
  }

  // Document columns: every `usr` path of any source, each over every source in turn.
  boost::unordered_flat_set<UserColumnPath, PathHash> paths(0, PathHash{platform::random_u64()});
  std::vector<UserColumnPath> order;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    auto visited = bytes::visit_series_columns(
        *sources[i].span, ColumnPathBuf::user({}),
        [&](const ColumnPathBuf& path, std::optional<bytes::ColumnSpanReader>& reader)
            -> Result<bool> {
          if (reader && path.kind == ColumnPathBuf::Kind::Path && !path.path.empty() &&
              paths.insert(path.path).second)
            order.push_back(path.path);
          return true;
        });
    if (!visited) return failed(visited.error().to_error(), i);
  }
  std::string text;
  Decimal decimal;
  for (const UserColumnPath& segments : order) {
    const ColumnPathBuf path = ColumnPathBuf::user(segments);
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      const SourceRows& c = counts[i];
      auto pushed = [&]() -> Result<void> {
        if (c.kept == 0) return {};
        const FoundColumn column = OSKEL_TRY(column_at(*contexts[i], path));
        if (!column.descriptor) return {};
        const std::uint64_t end = c.first + c.kept;
        return for_each_run(
            *column.descriptor, *contexts[i], c.rows,
            [&](std::uint64_t start, std::uint64_t count, const value::Value& v) -> Result<void> {
              const std::uint64_t from = std::max(start, c.first);
              const std::uint64_t to = std::min(start + count, end);
              if (from >= to) return {};
              const JsonInput input = input_of(v, text, decimal);
              for (std::uint64_t r = from; r < to; ++r)
                OSKEL_TRY(out.add_value(segments, offset + (r - c.first), input));
              return {};
            });
      }();
      if (!pushed) return failed(std::move(pushed).error(), i);
      offset += c.kept;
    }
  }
  auto finished = std::move(out).finish();
  if (!finished) return failed(std::move(finished).error(), std::nullopt);
  return std::move(*finished);
}

}  // namespace oskel::columns
