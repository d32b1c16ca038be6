#include <gtest/gtest.h>

#include <vector>

#include "oskel/columns/read/chunk/chunk.h"
#include "oskel/columns/read/chunk/row_mask.h"
#include "oskel/columns/read/chunk/run_cursor.h"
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

}  // namespace
}  // namespace oskel::columns
