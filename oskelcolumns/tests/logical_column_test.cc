// Resolving column paths of a real span into missing, single and merged logical columns, the
// reading context's cache, unrecognised stored paths and descriptors that fail to decode.

#include "oskel/columns/read/logical/logical_column.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/runtime/engine_metrics.h"
#include "support/column_spans.h"

namespace oskel::columns {
namespace {

using namespace testing;
using Path = std::vector<std::string>;

// The paths are relative to the column that was resolved: under "a", the stored path a.b is listed
// as {"b"}. A missing or single column gives an empty list too, so an empty result does not tell
// which kind it was.
std::vector<Path> nested_paths(const LogicalColumn& c) {
  std::vector<Path> out;
  if (const auto* m = c.merged())
    for (const NestedColumn& n : m->nested) out.push_back(n.path);
  return out;
}

TEST(LogicalColumn, PathsResolveToMissingSingleOrMerged) {
  TempDir dir;
  auto span = write_records(dir.file("l.cols"), {{1, 10, R"({"a":1,"x":{"y":"s"}})"},
                                                 {2, 11, R"({"a":{"b":2,"c":{"d":true}},"ab":3})"},
                                                 {3, 12, R"({"x":{"y":"t","z":null}})"}});
  ColumnSpanReadContext context(span);

  auto a = context.resolve_logical_column(ColumnPath::user({"a"}));
  ASSERT_TRUE(a) << a.error().full_message();
  ASSERT_TRUE((*a)->merged());
  // Record 1 stores a value at "a" itself while record 2 stores values below it, so this merged
  // column has an exact part beside its nested ones.
  EXPECT_TRUE((*a)->merged()->exact);
  // "ab" is not below "a": segments match whole.
  EXPECT_EQ(nested_paths(**a), (std::vector<Path>{{"b"}, {"c", "d"}}));

  auto x = context.resolve_logical_column(ColumnPath::user({"x"}));
  ASSERT_TRUE(x && (*x)->merged());
  // "x" is an object wherever it occurs, so nothing is stored at "x" itself and only nested
  // columns remain.
  EXPECT_FALSE((*x)->merged()->exact);
  // "z" is listed although its single value is null, so a JSON null still makes a column.
  EXPECT_EQ(nested_paths(**x), (std::vector<Path>{{"y"}, {"z"}}));

  auto ab = context.resolve_logical_column(ColumnPath::user({"ab"}));
  ASSERT_TRUE(ab && (*ab)->single());
  EXPECT_EQ((*ab)->single()->descriptor.variant(), ColumnDescriptor::Variant::Split);

  // The empty path is the root of the user columns. Its nested paths are therefore full paths, in
  // sorted order, and "a" stands beside the columns below it.
  auto all = context.resolve_logical_column(ColumnPath::user({}));
  ASSERT_TRUE(all && (*all)->merged());
  EXPECT_EQ(
      nested_paths(**all),
      (std::vector<Path>{{"a"}, {"a", "b"}, {"a", "c", "d"}, {"ab"}, {"x", "y"}, {"x", "z"}}));

  // A path without a column is not an error: the call succeeds and returns a missing column. The
  // last path goes below a.b, which holds a plain number.
  for (const ColumnPath& p : {ColumnPath::system("nothing"), ColumnPath::user({"q"}),
                              ColumnPath::user({"a", "b", "e"})}) {
    auto m = context.resolve_logical_column(p);
    ASSERT_TRUE(m) << p.display();
    EXPECT_TRUE((*m)->missing()) << p.display();
  }
  auto ts = context.resolve_logical_column(ColumnPath::system("timestamp"));
  ASSERT_TRUE(ts && (*ts)->single());
  EXPECT_EQ((*ts)->single()->descriptor.variant(),
            ColumnDescriptor::Variant::DenseDeltaUnsignedInteger);
}

TEST(LogicalColumn, TheCacheSharesOneObjectPerPathAndContext) {
  TempDir dir;
  auto span = write_records(dir.file("c.cols"), {{1, 10, R"({"a":1})"}, {2, 12, R"({"a":2})"}});
  ColumnSpanReadContext one(span);
  ColumnSpanReadContext two(span);
  auto first = one.resolve_logical_column(ColumnPath::user({"a"}));
  // The free function must share the context's cache, so it has to return the very object that the
  // member call made.
  auto again = resolve_logical_column(one, ColumnPath::user({"a"}));
  // Both contexts read the same span, but each one keeps its own cache and so builds its own
  // object.
  auto other = two.resolve_logical_column(ColumnPath::user({"a"}));
  ASSERT_TRUE(first && again && other);
  EXPECT_EQ(first->get(), again->get());
  EXPECT_NE(first->get(), other->get());
  // Two lookups of one path went through this context and left one entry. The lookup through the
  // other context does not count here.
  EXPECT_EQ(one.cached(), 1u);
  // Equal paths of the two variants are different keys.
  ASSERT_TRUE(one.resolve_logical_column(ColumnPath::system("a")));
  EXPECT_EQ(one.cached(), 2u);
}

TEST(LogicalColumn, UnrecognisedPathsAreSkippedAndBrokenDescriptorsFail) {
  TempDir dir;
  auto b = begin_span(dir.file("u.cols"));
  bytes::EncodedSplitColumn good;
  good.splits.push_back({"1", std::nullopt, 2});
  bytes::EncodedSplitColumn bad;
  bad.splits.push_back({"{x", std::nullopt, 2});  // not JSON
  PresenceDedupTable dedup;
  ASSERT_TRUE(b.write_columns(ColumnPath::user({"a", "b"}), good, dedup));
  // The byte 0xff cannot occur in UTF-8, so this stored path is not readable as text. Writing it
  // succeeds, and the trouble shows only when "a" is resolved.
  ASSERT_TRUE(b.write_columns(ColumnPath::user({"a", "\xff"}), good, dedup));
  ASSERT_TRUE(b.write_columns(ColumnPath::user({"bad"}), bad, dedup));
  auto span = finish_span(std::move(b), dir.file("u.cols"));

  ColumnSpanReadContext context(span);
  auto& unrecognized =
      runtime::ColumnsMetrics::cell(runtime::ColumnsMetric::kColumnUnrecognizedPath);
  // The counter belongs to the process rather than to this context, so the test measures the
  // increase and not the absolute value.
  const std::uint64_t before = unrecognized.load();
  auto a = context.resolve_logical_column(ColumnPath::user({"a"}));
  ASSERT_TRUE(a) << a.error().full_message();
  // The unreadable sibling is left out and counted, and does not make the lookup of "a" fail.
  EXPECT_EQ(nested_paths(**a), (std::vector<Path>{{"b"}}));
  EXPECT_EQ(unrecognized.load(), before + 1);

  auto broken = context.resolve_logical_column(ColumnPath::user({"bad"}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "cannot load column bad");
  // The one entry is "a" from the lookup above.
  EXPECT_EQ(context.cached(), 1u);  // nothing kept for the failed path
  // Asking again has to fail again. An entry left behind by the first failure could have turned
  // this call into a success.
  auto again = context.resolve_logical_column(ColumnPath::user({"bad"}));
  EXPECT_FALSE(again);
}

}  // namespace
}  // namespace oskel::columns
