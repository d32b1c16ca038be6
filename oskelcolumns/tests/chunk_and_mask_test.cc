#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "oskel/columns/read/chunk/chunk.h"
#include "oskel/columns/read/chunk/row_mask.h"
#include "oskel/columns/read/chunk/run_cursor.h"
#include "support/dimension_spans.h"
#include "support/run_sources.h"

namespace oskel::columns {
namespace {

template <class F>
std::string panic_message(F&& f) {
  try {
    f();
  } catch (const Panic& p) {
    return p.message();
  }
  return "";
}

TEST(Chunk, CapacityTakeAndClear) {
  ValueChunk chunk(2);
  EXPECT_TRUE(chunk.has_capacity());
  chunk.push(0, 3, value::Value::string("a value longer than fifteen bytes"));
  chunk.push(3, 1, value::Value::boolean(true));
  EXPECT_FALSE(chunk.has_capacity());
  EXPECT_EQ(panic_message([&] { chunk.push(4, 1, value::Value::null()); }),
            "assertion failed: self.has_capacity()");
  ValueRun first = chunk.take();
  EXPECT_EQ(first.start_row, 0u);
  EXPECT_EQ(first.row_count, 3u);
  EXPECT_EQ(chunk.len(), 1u);
  EXPECT_EQ(chunk.peek().start_row, 3u);
  (void)chunk.take();
  EXPECT_EQ(panic_message([&] { (void)chunk.take(); }), "assertion failed: self.len() > 0");
  // Taken runs still count against the capacity until the chunk is cleared.
  EXPECT_FALSE(chunk.has_capacity());
  chunk.clear();
  EXPECT_TRUE(chunk.empty());
  EXPECT_TRUE(chunk.has_capacity());
}

TEST(RunCursor, OpenFillsOnceAndMarksAnEmptyColumn) {
  auto log = std::make_shared<testing::SourceLog>();
  auto cursor = RunCursor::open(
      std::make_unique<testing::ListRunSource>(std::vector<testing::TextRun>{}, 5, log), 3);
  ASSERT_TRUE(cursor);
  EXPECT_TRUE(cursor->exhausted);
  EXPECT_EQ(cursor->slot, 3u);
  EXPECT_EQ(log->fills, 1);

  auto full = std::make_shared<testing::SourceLog>();
  std::vector<testing::TextRun> runs;
  for (std::uint64_t i = 0; i < 300; ++i) runs.push_back({i, 1, "x"});
  auto many = RunCursor::open(std::make_unique<testing::ListRunSource>(runs, 1000, full));
  ASSERT_TRUE(many);
  EXPECT_FALSE(many->exhausted);
  EXPECT_EQ(many->runs.len(), kColumnChunkCapacity);

  auto failing = std::make_shared<testing::SourceLog>();
  auto failed = RunCursor::open(std::make_unique<testing::ListRunSource>(runs, 1, failing, 1));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failing->dropped);
}

TEST(RowMask, TraversalYieldsTheSelectedStretchesOfARange) {
  struct Case {
    RowMask mask;
    std::uint64_t from, to;
    std::vector<RowRange> want;
  };
  const Case cases[] = {
      {RowMask::all(10), 2, 7, {{2, 7}}},
      {RowMask::empty(10), 0, 10, {}},
      {RowMask::partial(20, {{1, 3}, {6, 0}, {8, 4}, {15, 5}}), 0, 20, {{1, 4}, {8, 12}, {15, 20}}},
      {RowMask::partial(20, {{1, 3}, {8, 4}, {15, 5}}), 2, 10, {{2, 4}, {8, 10}}},
      {RowMask::partial(20, {{1, 3}, {8, 4}}), 4, 8, {}},
  };
  for (const Case& c : cases) {
    MaskTraversal t = c.mask.traversal();
    std::vector<RowRange> got;
    for (auto r = c.mask.traverse_checked(t, c.from, c.to); r;
         r = c.mask.traverse_checked(t, r->end, c.to))
      got.push_back(*r);
    EXPECT_EQ(got, c.want);
  }
}

TEST(RowMask, SelectsNoneAndForeignTraversals) {
  EXPECT_TRUE(RowMask::empty(5).selects_none());
  EXPECT_FALSE(RowMask::all(5).selects_none());
  EXPECT_TRUE(RowMask::partial(5, {{1, 0}}).selects_none());
  EXPECT_FALSE(RowMask::partial(5, {{1, 0}, {2, 1}}).selects_none());
  RowMask a = RowMask::partial(5, {{1, 2}});
  RowMask b = RowMask::partial(5, {{1, 2}});
  MaskTraversal t = a.traversal();
  EXPECT_EQ(panic_message([&] { (void)b.traverse_checked(t, 0, 5); }),
            "mask traversal does not match mask");
  MaskTraversal all = RowMask::all(5).traversal();
  EXPECT_EQ(panic_message([&] { (void)a.traverse_checked(all, 0, 5); }),
            "mask traversal does not match mask");
}

// The intersection of two masks selects exactly the rows both select, as disjoint ascending
// runs without empty ones, over the smaller row count.
TEST(RowMask, IntersectionsSelectTheRowsBothSelect) {
  std::mt19937_64 rng(7);
  auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };
  auto random_mask = [&](std::uint64_t rows) {
    switch (pick(0, 3)) {
      case 0: return RowMask::all(rows);
      case 1: return RowMask::empty(rows);
      default: break;
    }
    std::vector<MaskRun> runs;
    for (std::uint64_t at = pick(0, 2); at < rows; at += pick(1, 4)) {
      const std::uint64_t n = std::min(pick(0, 5), rows - at);
      runs.push_back({at, n});
      at += n;
    }
    return RowMask::partial(rows, std::move(runs));
  };
  for (int round = 0; round < 500; ++round) {
    const RowMask a = random_mask(pick(0, 40));
    const RowMask b = random_mask(pick(0, 40));
    const RowMask both = RowMask::intersect(a, b);
    const std::uint64_t rows = std::min(a.row_count(), b.row_count());
    ASSERT_EQ(both.row_count(), rows);
    bool any = false;
    for (std::uint64_t row = 0; row < 45; ++row) {
      const bool want = row < rows && testing::selected(a, row) && testing::selected(b, row);
      ASSERT_EQ(testing::selected(both, row), want) << "round " << round << " row " << row;
      any = any || want;
    }
    // Two all-rows masks give an all-rows mask, which counts as selecting rows even over none.
    if (a.kind() == RowMask::Kind::All && b.kind() == RowMask::Kind::All) {
      EXPECT_EQ(both.kind(), RowMask::Kind::All);
    } else {
      EXPECT_EQ(both.selects_none(), !any);
    }
    std::uint64_t end = 0;
    for (const MaskRun& r : both.runs()) {
      EXPECT_GT(r.count, 0u);
      EXPECT_GE(r.start, end);
      end = r.start + r.count;
    }
  }
}

}  // namespace
}  // namespace oskel::columns
