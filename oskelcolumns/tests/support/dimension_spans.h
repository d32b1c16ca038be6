/*
 * Gives dimension scans and series searches a span whose rows live in memory while its file holds
 * marker columns for the same paths. A test fills `FakeSpan::columns`, sets the mask and any
 * failures, and calls `open` before code asks for the handle. Resolving a path copies its
 * `RowsColumn`, which opens a `RowsRunSource` over the rows the mask selects, and `Sink` gathers
 * the rows that come out. Counters and `seen_` fields record what was asked of the span.
 */
#pragma once

// Hand-made column spans for the dimension scan and series search tests: columns given row by
// row (their runs over a mask's rows, cut to a chosen length, and their encoded `any`), span
// files written with one marker column per path, and a span whose mask and failures a test sets.

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/column_span/column_span_builder.h"
#include "oskel/bytes/persistent/column_span/column_span_reader.h"
#include "oskel/columns/read/dimension/dimension_name_scan.h"
#include "oskel/columns/read/dimension/dimension_span.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"
#include "support/run_sources.h"

namespace oskel::columns::testing {

namespace fs = std::filesystem;
using bytes::ColumnPath;
using Rows = std::vector<std::optional<std::string>>;
using Path = std::vector<std::string>;

// Answers for one row at a time with a linear search of the mask's runs, which suits small test
// columns.
inline bool selected(const RowMask& mask, std::uint64_t row) {
  switch (mask.kind()) {
    case RowMask::Kind::Empty: return false;
    case RowMask::Kind::All: return row < mask.row_count();
    case RowMask::Kind::Partial: break;
  }
  for (const MaskRun& r : mask.runs()) {
    // The end is exclusive: a run with start 3 and count 2 selects rows 3 and 4, not 5.
    if (row >= r.start && row < r.start + r.count) return true;
  }
  return false;
}

// Runs over the selected rows of a column given row by row: a stretch of equal values is one run,
// cut every `split` rows so that a value comes in several runs; `batch` runs per fill.
class RowsRunSource final : public RunSource {
 public:
  // Cuts all the runs up front, so `fill` only hands them out. With `split` 2, three rows of "a"
  // give runs 0+2 and 2+1.
  RowsRunSource(const Rows& rows, const RowMask& mask, std::size_t split, std::size_t batch,
                int fail_at)
      : batch_(batch), fail_at_(fail_at) {
    for (std::uint64_t row = 0; row < rows.size(); ++row) {
      // Rows without a value make no run, and they also end the current one: a, none, a gives 0+1
      // and 2+1, since the next run must start right where the last one stops.
      if (!selected(mask, row) || !rows[row]) continue;
      if (!runs_.empty()) {
        TextRun& last = runs_.back();
        if (last.start + last.count == row && last.text == *rows[row] && last.count < split) {
          ++last.count;
          continue;
        }
      }
      runs_.push_back({row, 1, *rows[row]});
    }
  }
  Result<bool> fill(ValueChunk& chunk) override {
    // Fills are counted from 1, so `fail_at` 2 fails the second call and 0 fails none. The failing
    // call pushes nothing and leaves `next_` where it was.
    if (++fills_ == fail_at_) return fail(source_failure(fills_));
    // A fill ends at `batch_` runs even when the chunk has room, which makes the reader cope with
    // partly filled chunks.
    for (std::size_t n = 0; n < batch_ && next_ < runs_.size() && chunk.has_capacity(); ++n) {
      const TextRun& r = runs_[next_++];
      chunk.push(r.start, r.count, value::Value::string(r.text));
    }
    // True comes with the fill that hands out the last run, not with an extra empty one; a source
    // without runs answers true at once.
    return next_ == runs_.size();
  }

 private:
  std::vector<TextRun> runs_;
  std::size_t batch_;
  int fail_at_;
  int fills_ = 0;
  std::size_t next_ = 0;
};

struct RowsColumn final : DimensionColumn {
  Rows rows;
  std::size_t split = 1000;
  std::size_t batch = 128;
  int fail_at = 0;
  bool encoded_any = false;
  // A pointer, because `resolve_logical_column` returns copies of the column: each copy then
  // counts its opened sources in the test's own variable.
  int* opened = nullptr;

  bool has_dictionary_distinct() const override { return false; }
  Result<std::unique_ptr<DictionaryDistinctValues>> dictionary_distinct(const RowMask&) override {
    return fail(Error::generic("unsupported get distinct"));
  }
  Result<BoxedRunSource> open_run_source(const RowMask& mask) override {
    if (opened) ++*opened;
    return BoxedRunSource(std::make_unique<RowsRunSource>(rows, mask, split, batch, fail_at));
  }
  bool supports_encoded_any() const override { return encoded_any; }
  // Answers true at the first selected row that has a value, and an empty optional, not false,
  // when there is none.
  Result<std::optional<value::Value>> reduce_encoded_any(const RowMask& mask) override {
    for (std::uint64_t row = 0; row < rows.size(); ++row) {
      if (rows[row] && selected(mask, row))
        return std::optional<value::Value>(value::Value::boolean(true));
    }
    return std::optional<value::Value>();
  }
};

// Collects every row's text; stops or fails at the row numbered `end_at` (from 0).
class Sink final : public value::RowSink {
 public:
  enum class End { None, Stop, Fail };
  End end = End::None;
  std::size_t end_at = 0;
  std::vector<std::string> rows;
  Result<RowAnswer> push_row(std::span<const value::Value> row) override {
    // The row is kept before `end_at` is checked, so the row that stops or fails the sink is in
    // `rows` too: with `end_at` 0, one row is held.
    rows.push_back(show_row(row));
    if (rows.size() - 1 == end_at) {
      if (end == End::Stop) return RowAnswer::Stop;
      if (end == End::Fail) return fail(consumer_failure());
    }
    return RowAnswer::Continue;
  }
  Result<RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    return fail(Error::generic("unexpected frame"));
  }
};

// ---- a span: its file (one marker column per path) and its columns' rows ---------------------

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "oskel-dimension-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Only the paths reach the file; the values that scans read come from the `RowsColumn` objects.
inline fs::path write_span(const fs::path& target, const std::vector<ColumnPath>& columns) {
  auto b = bytes::ColumnSpanBuilder::create(target.string() + ".tmp");
  EXPECT_TRUE(b);
  for (const ColumnPath& c : columns) EXPECT_TRUE(b->write_marker_column(c, 0, 0));
  auto built = std::move(*b).finish(target);
  EXPECT_TRUE(built && *built);
  return target;
}

struct FakeSpan final : DimensionSpan {
  // Set by `open`; `handle` dereferences it, so `open` has to come first.
  std::optional<bytes::ColumnSpanHandle> file;
  std::map<Path, RowsColumn> columns;
  // Over zero rows this selects nothing, so a test that expects rows sets its own mask.
  RowMask mask = RowMask::all(0);
  std::optional<Error> restriction_failure;
  std::optional<Path> resolve_failure;
  // Conditions with a mask of their own (others get `mask`).
  std::vector<std::pair<expr::Expression, RowMask>> condition_masks;
  std::function<Result<void>(std::span<const expr::Expression>, const expr::Expression&,
                             const RowMask&, const GroupRow&)>
      aggregate;
  int restrictions = 0;
  int resolved = 0;
  // Points at the caller's expression, so it is valid only while that expression lives.
  const expr::Expression* seen_condition = nullptr;
  std::optional<QueryRange> seen_range;

  const bytes::ColumnSpanHandle& handle() const override { return *file; }
  Result<RowMask> compute_restriction(runtime::TaskExecutionContext&, const expr::Expression* c,
                                      const std::optional<QueryRange>& range) override {
    // Counted and recorded before the failure is returned, so a test can also check calls that
    // failed.
    ++restrictions;
    seen_condition = c;
    seen_range = range;
    if (restriction_failure) return fail(*restriction_failure);
    // Conditions are compared by value and the first equal entry wins; a null condition matches
    // none and gets `mask`.
    for (const auto& [condition, m] : condition_masks) {
      if (c && *c == condition) return m;
    }
    return mask;
  }
  Result<std::unique_ptr<DimensionColumn>> resolve_logical_column(
      const ColumnSelector& selector) override {
    ++resolved;
    // Checked before the lookup, so the path fails even when `columns` has an entry for it.
    if (resolve_failure && selector.path == *resolve_failure) {
      return fail(Error::generic("corrupt column metadata"));
    }
    auto it = columns.find(selector.path);
    // An unknown path is a success holding a null pointer, which keeps "no such column" apart from
    // an error.
    if (it == columns.end()) return std::unique_ptr<DimensionColumn>();
    return std::unique_ptr<DimensionColumn>(std::make_unique<RowsColumn>(it->second));
  }

  Result<void> aggregate_last(runtime::TaskExecutionContext&,
                              std::span<const expr::Expression> keys,
                              const expr::Expression& last_of, const RowMask& m,
                              const GroupRow& row) override {
    // Without a function set by the test an aggregation is an error, so an unexpected one shows
    // up.
    if (!aggregate) return fail(Error::generic("no aggregation here"));
    return aggregate(keys, last_of, m, row);
  }

  // Writes the file with one column per entry of `columns` and every extra path, and opens it.
  void open(const fs::path& target, const std::vector<ColumnPath>& extra = {}) {
    // `extra` paths are in the file but not in `columns`: they can be found there, yet resolve to
    // null.
    std::vector<ColumnPath> all = extra;
    for (const auto& [path, column] : columns) all.push_back(ColumnPath::user(path));
    write_span(target, all);
    auto opened = bytes::ColumnSpanHandle::open(target);
    ASSERT_TRUE(opened) << opened.error().message();
    file.emplace(std::move(*opened));
  }
};

inline expr::Expression parse(std::string_view text) {
  auto parsed = expr::parse_expression(text);
  EXPECT_TRUE(parsed);
  auto e = expr::into_intermediate(std::move(*parsed));
  EXPECT_TRUE(e);
  return std::move(*e);
}

// The path has three segments: `definition("x")` gives `kDefinitionSegment`, "x" and "kind".
inline ColumnPath definition(const std::string& name, const std::string& column = "kind") {
  return ColumnPath::user({std::string(kDefinitionSegment), name, column});
}

}  // namespace oskel::columns::testing
