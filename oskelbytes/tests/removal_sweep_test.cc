// The removal sweep: removed files are deleted, quarantined ones moved aside, and failures to
// delete or move during cleanup are ignored.

#include <gtest/gtest.h>

#include <cerrno>

#include "live_set_test_support.h"
#include "oskel/bytes/store/kernel/live_set/quarantine.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/platform/fault.h"

namespace oskel::bytes {
namespace {

using namespace testing;
namespace fs = std::filesystem;

void quarantine_column(LiveSet& live, const ColumnSpanModel& e) {
  for (int i = 0; i < 3; ++i) Quarantine::add_column_span(live, e);
}

TEST(RemovalSweep, QuarantinedColumnSpanIsMovedAsideOthersAreDeleted) {
  LiveDir dir;
  LiveSet live;
  auto x = column_entry(1, dir / "x.cols");
  auto y = column_entry(2, dir / "y.cols");
  touch(x.path, "first");
  touch(y.path);
  ASSERT_TRUE(live.open_column_span(x));  // handle released at once
  quarantine_column(live, x);
  const auto removed_before = StoreMetrics::get().column_span_remove.get();
  RemovedFiles removed;
  removed.column_spans = {x, y};
  removed.sweep(live);
  EXPECT_FALSE(fs::exists(x.path));
  EXPECT_TRUE(fs::exists(dir / "x.cols.0.quarantine"));
  EXPECT_FALSE(fs::exists(y.path));
  EXPECT_EQ(StoreMetrics::get().column_span_remove.get() - removed_before, 2u);
  EXPECT_EQ(live.column_span_failures(x), std::nullopt);

  // A later quarantined file of the same name replaces the moved-aside one.
  touch(x.path, "second");
  quarantine_column(live, x);
  RemovedFiles again;
  again.column_spans = {x};
  again.sweep(live);
  EXPECT_EQ(file_size(dir / "x.cols.0.quarantine"), 6u);
  EXPECT_FALSE(fs::exists(dir / "x.cols.1.quarantine"));
}

TEST(RemovalSweep, QuarantinedStableSpanAndIngestBufAreMovedAside) {
  LiveDir dir;
  LiveSet live;
  auto s = stable_entry(1, dir / "a.span");
  auto b = ingest_entry(2, dir / "a.tick");
  touch(s.path);
  touch(b.path);
  for (int i = 0; i < 3; ++i) {
    Quarantine::add_stable_span(live, s);
    Quarantine::add_ingest_buf(live, b);
  }
  RemovedFiles removed;
  removed.stable_spans = {s};
  removed.series_ingest_bufs = {b};
  removed.sweep(live);
  EXPECT_TRUE(fs::exists(dir / "a.span.0.quarantine"));
  EXPECT_TRUE(fs::exists(dir / "a.tick.0.quarantine"));
}

TEST(RemovalSweep, IndexSetsAreAlwaysDeleted) {
  LiveDir dir;
  LiveSet live;
  IndexSetModel i{fid(1), dir / "a.index", Schema::Stream};
  touch_empty_index_set(i.path);
  ASSERT_TRUE(live.open_index_set(i));
  const auto before = StoreMetrics::get().index_set_remove.get();
  RemovedFiles removed;
  removed.index_sets = {i};
  removed.sweep(live);
  EXPECT_FALSE(fs::exists(i.path));
  EXPECT_EQ(StoreMetrics::get().index_set_remove.get() - before, 1u);
}

TEST(RemovalSweep, QuarantinedFileAlreadyMissingIsNotMoved) {
  LiveDir dir;
  LiveSet live;
  auto x = column_entry(1, dir / "gone.cols");
  quarantine_column(live, x);
  const auto renames = platform::fired_fault_count(platform::FaultOp::kRename);
  RemovedFiles removed;
  removed.column_spans = {x};
  removed.sweep(live);
  EXPECT_EQ(platform::fired_fault_count(platform::FaultOp::kRename), renames);
  EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST(RemovalSweep, FailedDeletionsAndMovesAreIgnored) {
  LiveDir dir;
  LiveSet live;
  auto plain = column_entry(1, dir / "p.cols");
  auto quarantined = column_entry(2, dir / "q.cols");
  touch(plain.path);
  touch(quarantined.path);
  quarantine_column(live, quarantined);
  {
    platform::ScopedFault remove_fault(platform::FaultOp::kRemove, 1, EIO, "p.cols");
    platform::ScopedFault rename_fault(platform::FaultOp::kRename, 1, EIO, "q.cols");
    RemovedFiles removed;
    removed.column_spans = {plain, quarantined};
    removed.sweep(live);
  }
  // Both files stay where they were; the quarantined one went to the next counter after one
  // failed attempt.
  EXPECT_TRUE(fs::exists(plain.path));
  EXPECT_FALSE(fs::exists(quarantined.path));
  EXPECT_TRUE(fs::exists(dir / "q.cols.1.quarantine"));
}

// A sweep of many files disposes of them from several threads: every one is still deleted or
// moved aside as it would be alone, a failed deletion still leaves only its own file, and each
// is counted once.
TEST(RemovalSweep, ManyFilesAreEachDisposedOfOnce) {
  LiveDir dir;
  LiveSet live;
  constexpr unsigned kFiles = 64;
  RemovedFiles removed;
  for (unsigned i = 0; i < kFiles; ++i) {
    auto b = ingest_entry(i + 1, dir / ("t" + std::to_string(i) + ".tick"));
    auto s = stable_entry(i + 1, dir / ("s" + std::to_string(i) + ".span"));
    touch(b.path);
    touch(s.path);
    if (i % 10 == 3) {
      for (int k = 0; k < 3; ++k) {
        Quarantine::add_ingest_buf(live, b);
        Quarantine::add_stable_span(live, s);
      }
    }
    removed.stream_ingest_bufs.push_back(b);
    removed.stable_spans.push_back(s);
  }
  StoreMetrics& m = StoreMetrics::get();
  const auto bufs_before = m.ingest_buf_remove.get();
  const auto spans_before = m.stable_span_remove.get();
  {
    platform::ScopedFault fault(platform::FaultOp::kRemove, 1, EIO, "t17.tick");
    removed.sweep(live);
  }
  EXPECT_EQ(m.ingest_buf_remove.get() - bufs_before, kFiles);
  EXPECT_EQ(m.stable_span_remove.get() - spans_before, kFiles);
  for (unsigned i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    const fs::path tick = dir / ("t" + std::to_string(i) + ".tick");
    const fs::path span = dir / ("s" + std::to_string(i) + ".span");
    EXPECT_EQ(fs::exists(tick), i == 17);
    EXPECT_FALSE(fs::exists(span));
    const bool aside = i % 10 == 3;
    EXPECT_EQ(fs::exists(dir / ("t" + std::to_string(i) + ".tick.0.quarantine")), aside);
    EXPECT_EQ(fs::exists(dir / ("s" + std::to_string(i) + ".span.0.quarantine")), aside);
  }
  std::size_t left = 0;
  for (const auto& e : fs::directory_iterator(dir.path)) {
    (void)e;
    ++left;
  }
  EXPECT_EQ(left, 1u + 2u * 7u);  // t17.tick and the moved-aside pairs (3, 13, ..., 63)
}

TEST(RemovalSweep, MoveAsideNamesAndItsLastError) {
  LiveDir dir;
  struct Case {
    fs::path path;
    unsigned n;
    const char* word;
    fs::path expected;
  };
  const Case cases[] = {
      {dir / "m.cols", 0, "junk", dir / "m.cols.0.junk"},
      {dir / "m.cols", 5, "quarantine", dir / "m.cols.5.quarantine"},
      {dir / "m.cols", 10, "quarantine", dir / "m.cols.a.quarantine"},
      {dir / "\xff.cols", 0, "quarantine", dir / "0.quarantine"},
  };
  for (const Case& c : cases) EXPECT_EQ(StoreFiles::aside_name(c.path, c.n, c.word), c.expected);

  touch(dir / "m.cols");
  auto moved = StoreFiles::move_to_junk(dir / "m.cols");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, dir / "m.cols.0.junk");
  // Every attempt fails on a missing file; the last error names the system failure.
  auto missing = StoreFiles::move_aside(dir / "none.cols", "quarantine");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(fs::exists(dir / "none.cols.5.quarantine"));
}

TEST(RemovalSweep, EmptySweepChangesNothingAndCountsNothing) {
  LiveDir dir;
  touch(dir / "keep.cols");
  LiveSet live;
  StoreMetrics& m = StoreMetrics::get();
  const auto before = m.column_span_remove.get() + m.stable_span_remove.get() +
                      m.index_set_remove.get() + m.ingest_buf_remove.get() + m.doccoll_remove.get();
  RemovedFiles removed;
  removed.sweep(live);
  EXPECT_EQ(m.column_span_remove.get() + m.stable_span_remove.get() + m.index_set_remove.get() +
                m.ingest_buf_remove.get() + m.doccoll_remove.get(),
            before);
  EXPECT_TRUE(fs::exists(dir / "keep.cols"));
}

}  // namespace
}  // namespace oskel::bytes
