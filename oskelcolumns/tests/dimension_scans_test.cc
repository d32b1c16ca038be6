// The dimension scans of the series search over one span: the distinct value scan against a
// naive per-row answer over random rows, masks and run splits; the name scan over real span
// files (definitions under `@d`, metric value paths and the columns below them, columns without
// a value under the mask) against a naive answer over random column sets; both with a sink that
// stops or fails at every row, and under the shared row limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/column_span/column_span_builder.h"
#include "oskel/columns/read/dimension/dimension_name_scan.h"
#include "oskel/columns/read/dimension/dimension_value_scan.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"
#include "support/dimension_spans.h"
#include "support/run_sources.h"

namespace oskel::columns {
namespace {

namespace fs = std::filesystem;
using bytes::ColumnPath;
using testing::definition;
using testing::FakeSpan;
using testing::parse;
using testing::Path;
using testing::Rows;
using testing::RowsColumn;
using testing::ScratchDir;
using testing::selected;
using testing::Sink;
using testing::TestTask;
using testing::write_span;

// ---- the distinct value scan --------------------------------------------------------------------

RowMask random_mask(std::mt19937_64& rng, std::uint64_t rows) {
  auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };
  switch (pick(0, 3)) {
    case 0: return RowMask::all(rows);
    case 1: return RowMask::empty(rows);
    default: break;
  }
  std::vector<MaskRun> runs;
  std::uint64_t at = pick(0, 3);
  while (at < rows) {
    const std::uint64_t n = std::min(pick(0, 6), rows - at);
    runs.push_back({at, n});
    at += n + pick(1, 5);
  }
  return RowMask::partial(rows, std::move(runs));
}

Rows random_rows(std::mt19937_64& rng, std::uint64_t count) {
  auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };
  const std::uint64_t values = pick(1, 8);
  Rows rows;
  std::optional<std::string> current;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (i == 0 || pick(0, 3) == 0) {
      current = pick(0, 5) == 0 ? std::nullopt
                                : std::optional<std::string>("v" + std::to_string(pick(0, values)));
    }
    rows.push_back(current);
  }
  return rows;
}

// The distinct present values of the selected rows in row order, as the sink should see them
// under `limit`, ending with the row at which the sink stops or fails.
std::vector<std::string> naive_distinct(const Rows& rows, const RowMask& mask, std::uint64_t limit,
                                        std::optional<std::size_t> end_at) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (std::uint64_t row = 0; row < rows.size(); ++row) {
    if (!selected(mask, row) || !rows[row] || !seen.insert(*rows[row]).second) continue;
    if (seen.size() > limit) break;
    out.push_back("[" + *rows[row] + "]");
    if (end_at && out.size() == *end_at + 1) break;
  }
  return out;
}

TEST(DimensionValueScan, DistinctValuesEqualANaivePerRowAnswer) {
  std::mt19937_64 rng(0x5eed);
  auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };
  for (int round = 0; round < 300; ++round) {
    const std::uint64_t count = pick(0, 60);
    FakeSpan span;
    RowsColumn column;
    column.rows = random_rows(rng, count);
    column.split = pick(1, 6);
    column.batch = pick(1, 4);
    span.mask = random_mask(rng, count);
    const std::uint64_t limit = pick(0, 3) == 0 ? pick(0, 3) : 1000;
    span.columns[{"dim"}] = column;
    const std::vector<std::string> all =
        naive_distinct(column.rows, span.mask, limit, std::nullopt);
    // Every end of the sink: none, then a stop and a failure at each row.
    std::vector<std::pair<Sink::End, std::size_t>> ends = {{Sink::End::None, 0}};
    for (std::size_t k = 0; k < all.size(); ++k) {
      ends.push_back({Sink::End::Stop, k});
      ends.push_back({Sink::End::Fail, k});
    }
    for (auto [end, at] : ends) {
      SCOPED_TRACE("round " + std::to_string(round) + " end " + std::to_string(int(end)) + " at " +
                   std::to_string(at));
      TestTask t;
      Sink rows;
      rows.end = end;
      rows.end_at = at;
      SearchRowSink sink(limit, rows);
      const expr::Expression accessor = parse("x");
      auto r = scan_dimension_values(
          t.task, span, std::nullopt, accessor,
          [](const expr::Expression&) -> Result<std::optional<ColumnSelector>> {
            return std::optional<ColumnSelector>(ColumnPath::user({"dim"}));
          },
          nullptr, sink);
      const auto expected =
          naive_distinct(column.rows, span.mask, limit,
                         end == Sink::End::None ? std::nullopt : std::optional<std::size_t>(at));
      EXPECT_EQ(rows.rows, expected);
      if (end == Sink::End::Fail) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), testing::consumer_failure());
      } else {
        ASSERT_TRUE(r) << r.error().message();
        const bool over_limit =
            naive_distinct(column.rows, span.mask, 1000, std::nullopt).size() > limit;
        EXPECT_EQ(sink.stopped(), end == Sink::End::Stop || over_limit);
      }
      // A mask without rows never resolves the column.
      if (span.mask.selects_none()) {
        EXPECT_EQ(span.resolved, 0);
      }
    }
  }
}

TEST(DimensionValueScan, TheAccessorTheRestrictionAndTheColumnComeFirst) {
  TestTask t;
  Sink rows;
  SearchRowSink sink(100, rows);
  const expr::Expression accessor = parse("x");
  const auto to_dim = [](const expr::Expression&) -> Result<std::optional<ColumnSelector>> {
    return std::optional<ColumnSelector>(ColumnPath::user({"dim"}));
  };
  FakeSpan span;
  span.mask = RowMask::all(3);
  span.columns[{"dim"}].rows = {"a", "b", "a"};

  // An accessor that is not one column is refused before the span is touched.
  auto refused = scan_dimension_values(
      t.task, span, std::nullopt, accessor,
      [](const expr::Expression&) -> Result<std::optional<ColumnSelector>> {
        return std::optional<ColumnSelector>();
      },
      nullptr, sink);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the accessor is not a single logical column");
  EXPECT_EQ(span.restrictions, 0);

  // The range and the condition reach the restriction; its failure is returned unchanged.
  const expr::Expression condition = parse("x");
  span.restriction_failure = Error::generic("bad condition");
  auto restricted =
      scan_dimension_values(t.task, span, QueryRange{5, 9}, accessor, to_dim, &condition, sink);
  ASSERT_FALSE(restricted);
  EXPECT_EQ(restricted.error(), Error::generic("bad condition"));
  EXPECT_EQ(span.seen_condition, &condition);
  ASSERT_TRUE(span.seen_range);
  EXPECT_EQ(span.seen_range->start, 5u);
  EXPECT_EQ(span.seen_range->end, 9u);
  span.restriction_failure.reset();

  // A column the span does not have gives nothing; a failing resolution is returned.
  const auto to_other = [](const expr::Expression&) -> Result<std::optional<ColumnSelector>> {
    return std::optional<ColumnSelector>(ColumnPath::user({"other"}));
  };
  EXPECT_TRUE(scan_dimension_values(t.task, span, std::nullopt, accessor, to_other, nullptr, sink));
  EXPECT_TRUE(rows.rows.empty());
  span.resolve_failure = Path{"dim"};
  EXPECT_FALSE(scan_dimension_values(t.task, span, std::nullopt, accessor, to_dim, nullptr, sink));
  span.resolve_failure.reset();

  ASSERT_TRUE(scan_dimension_values(t.task, span, std::nullopt, accessor, to_dim, nullptr, sink));
  EXPECT_EQ(rows.rows, (std::vector<std::string>{"[a]", "[b]"}));
}

// ---- the dimension name scan ----------------------------------------------------------------

TEST(DimensionNameScan, MetricsTheirDefinitionsAndColumnsWithoutValuesAreNotListed) {
  ScratchDir dir;
  TestTask t;
  FakeSpan span;
  span.mask = RowMask::partial(4, {{0, 2}});
  const Rows present = {"x", std::nullopt, std::nullopt, std::nullopt};
  const Rows outside = {std::nullopt, std::nullopt, "x", "y"};
  span.columns[{"cpu"}].rows = present;
  span.columns[{"cpu", "load"}].rows = present;         // the value path of cpu.load
  span.columns[{"cpu", "load", "max"}].rows = present;  // below it
  span.columns[{"cpu", "loadavg"}].rows = present;      // a sibling, not below it
  span.columns[{"host"}].rows = present;
  span.columns[{"host"}].encoded_any = true;
  span.columns[{"region"}].rows = outside;  // values only outside the mask
  span.columns[{"region"}].encoded_any = true;
  span.columns[{"zone"}].rows = outside;
  span.open(dir.path() / "a.cols", {definition("cpu.load"), definition("cpu.load", "unit"),
                                    ColumnPath::system("statistics")});
  Sink rows;
  SearchRowSink sink(100, rows);
  ASSERT_TRUE(search_span_dimension_names(t.task, span, std::nullopt, nullptr, sink));
  EXPECT_EQ(rows.rows, (std::vector<std::string>{"[cpu]", "[cpu.loadavg]", "[host]"}));
  EXPECT_FALSE(sink.stopped());

  // With a metric named cpu as well, the column cpu is a metric's value path.
  FakeSpan both = span;
  both.file.reset();
  both.open(dir.path() / "b.cols", {definition("cpu.load"), definition("cpu")});
  Sink rows2;
  SearchRowSink sink2(100, rows2);
  ASSERT_TRUE(search_span_dimension_names(t.task, both, std::nullopt, nullptr, sink2));
  EXPECT_EQ(rows2.rows, (std::vector<std::string>{"[host]"}));

  // A mask without rows lists nothing and walks nothing.
  span.mask = RowMask::empty(4);
  span.resolved = 0;
  Sink none;
  SearchRowSink sink3(100, none);
  ASSERT_TRUE(search_span_dimension_names(t.task, span, std::nullopt, nullptr, sink3));
  EXPECT_TRUE(none.rows.empty());
  EXPECT_EQ(span.resolved, 0);
}

TEST(DimensionNameScan, DefinitionNamesComeFromTheKindColumnsUnderTheDefinitions) {
  ScratchDir dir;
  TestTask t;
  const fs::path p =
      write_span(dir.path() / "d.cols",
                 {definition("mem.free"), definition("mem.free", "unit"), definition("cpu"),
                  definition("disk", "unit"), ColumnPath::user({"@d", "deep", "x", "kind"}),
                  ColumnPath::user({"@d", "kind"}), ColumnPath::user({"dim"})});
  auto handle = bytes::ColumnSpanHandle::open(p);
  ASSERT_TRUE(handle);
  MetricNameSet names;
  ASSERT_TRUE(collect_definition_names(*handle, t.task, names));
  EXPECT_EQ(names.size(), 2u);
  EXPECT_TRUE(names.contains({"mem", "free"}));
  EXPECT_TRUE(names.contains({"cpu"}));
  std::vector<std::string> texts;
  ASSERT_TRUE(collect_definition_name_texts(*handle, t.task, texts));
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"cpu", "mem.free"}));

  t.runtime.token().cancel();
  auto cancelled = collect_definition_names(*handle, t.task, names);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().root().category(), ErrorCategory::kCancelled);
}

// The dimension names of random column sets against the naming rules applied to the sorted
// paths; a sink that stops or fails at every name; a resolution failure wrapped in the span
// reader's error.
TEST(DimensionNameScan, NamesEqualANaiveAnswerOverRandomColumns) {
  ScratchDir dir;
  std::mt19937_64 rng(0xd1);
  auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };
  const std::vector<std::string> segments = {"a", "b", "c", "ab"};
  for (int round = 0; round < 40; ++round) {
    FakeSpan span;
    span.mask = random_mask(rng, 20);
    const std::size_t count = pick(0, 10);
    for (std::size_t i = 0; i < count; ++i) {
      Path path;
      for (std::uint64_t d = pick(1, 3); d > 0; --d) path.push_back(segments[pick(0, 3)]);
      RowsColumn c;
      for (int row = 0; row < 20; ++row) {
        c.rows.push_back(pick(0, 6) == 0 ? std::optional<std::string>("v") : std::nullopt);
      }
      c.encoded_any = pick(0, 1) == 1;
      span.columns[path] = c;
    }
    std::vector<ColumnPath> defs;
    std::set<Path> metrics;
    for (std::uint64_t m = pick(0, 2); m > 0; --m) {
      std::string name = segments[pick(0, 3)];
      Path split{name};
      if (pick(0, 1)) {
        const std::string second = segments[pick(0, 3)];
        name += "." + second;
        split.push_back(second);
      }
      if (metrics.insert(split).second) defs.push_back(definition(name));
    }
    span.open(dir.path() / ("r" + std::to_string(round) + ".cols"), defs);

    std::vector<std::string> expected;  // std::map orders paths as the index walks them
    for (const auto& [path, c] : span.columns) {
      bool skip = false;
      for (std::size_t n = 1; n <= path.size(); ++n) {
        skip = skip || metrics.contains(Path(path.begin(), path.begin() + n));
      }
      bool present = false;
      for (std::uint64_t row = 0; row < c.rows.size(); ++row) {
        present = present || (c.rows[row] && selected(span.mask, row));
      }
      if (skip || !present || span.mask.selects_none()) continue;
      std::string text;
      for (const std::string& s : path) text += (text.empty() ? "" : ".") + s;
      expected.push_back("[" + text + "]");
    }

    std::vector<std::pair<Sink::End, std::size_t>> ends = {{Sink::End::None, 0}};
    for (std::size_t k = 0; k < expected.size(); ++k) {
      ends.push_back({Sink::End::Stop, k});
      ends.push_back({Sink::End::Fail, k});
    }
    for (auto [end, at] : ends) {
      SCOPED_TRACE("round " + std::to_string(round) + " end " + std::to_string(int(end)) + " at " +
                   std::to_string(at));
      TestTask t;
      Sink rows;
      rows.end = end;
      rows.end_at = at;
      SearchRowSink sink(1000, rows);
      auto r = search_span_dimension_names(t.task, span, std::nullopt, nullptr, sink);
      std::vector<std::string> want = expected;
      if (end != Sink::End::None) want.resize(at + 1);
      EXPECT_EQ(rows.rows, want);
      if (end == Sink::End::Fail) {
        ASSERT_FALSE(r);
        // The sink's failure comes wrapped in the span reader's error.
        EXPECT_EQ(r.error().message(), "a column span descendent search failed");
        ASSERT_TRUE(r.error().has_cause());
        EXPECT_EQ(r.error().cause(), testing::consumer_failure());
      } else {
        ASSERT_TRUE(r) << r.error().full_message();
        EXPECT_EQ(sink.stopped(), end == Sink::End::Stop);
      }
    }
  }
}

TEST(DimensionNameScan, TheLimitResolutionFailuresAndTheTaskEndTheScan) {
  ScratchDir dir;
  FakeSpan span;
  span.mask = RowMask::all(1);
  for (const char* name : {"a", "b", "c", "d", "e"}) span.columns[{name}].rows = {"v"};
  span.open(dir.path() / "l.cols");

  // A limit of 3 lists three names; the shared counter keeps a second span silent.
  TestTask t;
  Sink rows;
  SearchRowSink sink(3, rows);
  ASSERT_TRUE(search_span_dimension_names(t.task, span, std::nullopt, nullptr, sink));
  EXPECT_EQ(rows.rows, (std::vector<std::string>{"[a]", "[b]", "[c]"}));
  EXPECT_TRUE(sink.stopped());
  ASSERT_TRUE(search_span_dimension_names(t.task, span, std::nullopt, nullptr, sink));
  EXPECT_EQ(rows.rows.size(), 3u);

  // A column whose resolution fails ends the scan with that failure, wrapped.
  span.resolve_failure = Path{"c"};
  Sink rows2;
  SearchRowSink sink2(100, rows2);
  auto failed = search_span_dimension_names(t.task, span, std::nullopt, nullptr, sink2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "a column span descendent search failed");
  EXPECT_EQ(failed.error().root().message(), "corrupt column metadata");
  EXPECT_EQ(rows2.rows, (std::vector<std::string>{"[a]", "[b]"}));
  span.resolve_failure.reset();

  // A run source that fails on its first fill, and a cancelled task.
  span.columns[{"a"}].fail_at = 1;
  Sink rows3;
  SearchRowSink sink3(100, rows3);
  auto source = search_span_dimension_names(t.task, span, std::nullopt, nullptr, sink3);
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().root(), testing::source_failure(1));
  span.columns[{"a"}].fail_at = 0;
  t.runtime.token().cancel();
  auto cancelled = search_span_dimension_names(t.task, span, std::nullopt, nullptr, sink3);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().root().category(), ErrorCategory::kCancelled);
}

}  // namespace
}  // namespace oskel::columns
