// Opening files through the live set: one shared handle per file, the quarantine threshold, the
// index set open and the removal of entries still in use.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "live_set_test_support.h"
#include "oskel/bytes/store/kernel/live_set/corruption.h"
#include "oskel/bytes/store/kernel/live_set/quarantine.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/platform/io_error.h"

namespace oskel::bytes {
namespace {

using namespace testing;

TEST(LiveSetOpen, StableSpanOpenedTwiceSharesOneHandleAndCountsOnce) {
  LiveSet live;
  // The test creates no file at this path, yet the open succeeds: a stable span handle does not
  // show that its file exists.
  auto e = stable_entry(1, "/store/a.span");
  const auto before = StoreMetrics::get().stable_span_open.get();
  auto a = live.open_stable_span(e);
  auto b = live.open_stable_span(e);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->quarantined);
  EXPECT_EQ(a->handle, b->handle);
  EXPECT_EQ(a->handle->path, "/store/a.span");
  EXPECT_EQ(a->handle->physical_count, 77u);
  // The first open is counted; the second is answered from the live set and leaves the counter
  // alone.
  EXPECT_EQ(StoreMetrics::get().stable_span_open.get() - before, 1u);
  // Another spelling of the same path is the same key.
  auto c = live.open_stable_span(stable_entry(1, "/store//a.span"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->handle, a->handle);
}

TEST(LiveSetOpen, ConcurrentOpensOfOneSpanShareOneHandle) {
  LiveSet live;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  const auto before = StoreMetrics::get().stable_span_open.get();
  // Thread t stores its pointer for file n at t * 4 + n, so thread 2 and file 3 use slot 11. No
  // two threads share a slot, so the vector needs no lock.
  std::vector<const StableSpanHandle*> seen(kThreads * 4, nullptr);
  // Holds the threads back until all are started, so that their first opens, where a double open
  // could happen, overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        // Four files, every thread opens all of them over and over.
        const unsigned n = static_cast<unsigned>(r % 4);
        auto o = live.open_stable_span(stable_entry(n, "/s/" + std::to_string(n) + ".span"));
        ASSERT_TRUE(o);
        // In the first four rounds r equals the file number, so each slot is written once. Only
        // addresses are compared later.
        if (r < 4) seen[static_cast<std::size_t>(t * 4 + r)] = o->handle.get();
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  // The 8 threads make 16000 opens in total, but only the first open of each of the 4 files may
  // count.
  EXPECT_EQ(StoreMetrics::get().stable_span_open.get() - before, 4u);
  for (int t = 1; t < kThreads; ++t)
    for (int n = 0; n < 4; ++n)
      EXPECT_EQ(seen[static_cast<std::size_t>(t * 4 + n)], seen[static_cast<std::size_t>(n)]);
}

TEST(LiveSetOpen, QuarantinedAtTheThirdFailure) {
  struct Case {
    int failures;
    bool quarantined;
  };
  const Case cases[] = {{0, false}, {1, false}, {2, false}, {3, true}, {4, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    LiveSet live;
    auto col = column_entry(9, "/s/x.cols");
    auto st = stable_entry(9, "/s/x.span");
    // The column span is opened before its failures and the stable span is not, so the loop covers
    // records with and without a handle.
    auto opened_col = live.open_column_span(col);  // open: the records carry the handle
    ASSERT_TRUE(opened_col);
    for (int i = 0; i < c.failures; ++i) {
      Quarantine::add_column_span(live, col);
      Quarantine::add_stable_span(live, st);  // not open: a handle-less record
    }
    auto r = live.open_column_span(col);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->quarantined, c.quarantined);
    EXPECT_EQ(r->handle, opened_col->handle);  // with the handle when the file is open
    auto s = live.open_stable_span(st);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->quarantined, c.quarantined);
    // With 2 failures this open still creates a handle. With 3 it reports quarantine without
    // opening the file, so there is no handle to return.
    EXPECT_EQ(s->handle == nullptr, c.quarantined);

    // Turns the quarantined flag into an error for callers that cannot use such a file. The result
    // is moved in, so r must not be used afterwards.
    auto refused = LiveSet::refuse_quarantined(std::move(*r));
    EXPECT_EQ(refused.has_value(), !c.quarantined);
    if (!refused) {
      EXPECT_EQ(refused.error().message(),
                "the file has been quarantined due to a previously observed corruption");
    }
  }
}

TEST(LiveSetOpen, OpenOfAFileWithAFailureRecordKeepsItsCount) {
  LiveSet live;
  auto st = stable_entry(3, "/s/y.span");
  Quarantine::add_stable_span(live, st);
  Quarantine::add_stable_span(live, st);
  EXPECT_EQ(live.stable_span_failures(st), 2);
  auto o = live.open_stable_span(st);
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->quarantined);
  ASSERT_TRUE(o->handle);
  // Opening fills in the handle without clearing the record, so one more failure makes 3 and
  // quarantines the file.
  EXPECT_EQ(live.stable_span_failures(st), 2);
  Quarantine::add_stable_span(live, st);
  auto q = live.open_stable_span(st);
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->quarantined);
  // Quarantine does not replace the handle; the one from the earlier open is still returned.
  EXPECT_EQ(q->handle, o->handle);
}

TEST(LiveSetOpen, FailureCountSaturatesAndEveryCallIsCounted) {
  LiveSet live;
  auto col = column_entry(4, "/s/z.cols");
  const auto before = StoreMetrics::get().column_span_quarantine.get();
  for (int i = 0; i < 300; ++i) Quarantine::add_column_span(live, col);
  // The count stops at 255 while the metric goes on to 300. A count wrapping at 256 would pass
  // through 0 and lift the quarantine.
  EXPECT_EQ(live.column_span_failures(col), 255);
  EXPECT_EQ(StoreMetrics::get().column_span_quarantine.get() - before, 300u);
  auto one = column_entry(5, "/s/w.cols");
  Quarantine::add_column_span(live, one);
  // Counts are kept per file, so the saturated neighbour has no effect here.
  EXPECT_EQ(live.column_span_failures(one), 1);
}

TEST(LiveSetOpen, IndexSetOpenMapsTheFileAndReportsFailures) {
  LiveDir dir;
  LiveSet live;
  // Unlike the spans in these tests, an index set is read from disk on open, so a valid file must
  // exist first.
  touch_empty_index_set(dir / "a.index");
  IndexSetModel ok{fid(1), dir / "a.index", Schema::Stream};
  const auto before = StoreMetrics::get().index_set_open.get();
  auto a = live.open_index_set(ok);
  ASSERT_TRUE(a) << a.error().debug();
  EXPECT_EQ(a->handle->set->bytes().size(), 8u);
  auto b = live.open_index_set(ok);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->handle, b->handle);
  EXPECT_EQ(StoreMetrics::get().index_set_open.get() - before, 1u);

  // A missing file and a file of another kind: IndexOpen around the cause, nothing stored.
  IndexSetModel missing{fid(2), dir / "missing.index", Schema::Stream};
  auto m = live.open_index_set(missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "could not open index");
  // Even a missing file is classed as corruption, because the live set expects the file to be
  // there.
  EXPECT_TRUE(is_corruption_error(m.error().to_error()));

  touch(dir / "b.index", "not an index set");
  IndexSetModel bad{fid(3), dir / "b.index", Schema::Stream};
  auto r = live.open_index_set(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not open index");
  // Neither failed open moved the counter.
  EXPECT_EQ(StoreMetrics::get().index_set_open.get() - before, 1u);
  touch_empty_index_set(bad.path);
  // The same model opens once its file is valid, which shows that the earlier failure left no
  // entry behind.
  EXPECT_TRUE(live.open_index_set(bad));
}

TEST(LiveSetOpen, RemovalOfAnEntryInUseStopsAndKeepsTheEntry) {
  LiveSet live;
  auto st = stable_entry(1, "/s/a.span");
  auto held = live.open_stable_span(st);
  ASSERT_TRUE(held);
  EXPECT_EQ(panic_message([&] { live.remove_stable_span(st); }),
            "attempt to remove entry with active references");
  auto again = live.open_stable_span(st);
  ASSERT_TRUE(again);
  // The refused removal kept the entry: a new open returns the same handle, not a fresh one.
  EXPECT_EQ(again->handle, held->handle);
  held->handle.reset();
  // Both results hold a reference, so releasing just one would still make the removal stop.
  again->handle.reset();
  live.remove_stable_span(st);
  // No value means the live set has no entry for the file, which differs from a known file with 0
  // failures.
  EXPECT_EQ(live.stable_span_failures(st), std::nullopt);
  live.remove_stable_span(st);  // absent: nothing to do
}

TEST(LiveSetOpen, InsertingAKnownStableSpanStops) {
  LiveSet live;
  auto st = stable_entry(1, "/s/a.span");
  auto h = std::make_shared<const StableSpanHandle>(StableSpanHandle{st.path});
  {
    // The insert works under the caller's guard. The scope releases it before open_stable_span,
    // which is called without one.
    auto g = live.lock_stable_spans();
    live.insert_stable_span(g, st, h);
  }
  auto o = live.open_stable_span(st);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->handle, h);
  auto g = live.lock_stable_spans();
  // Inserting the very same handle again is refused too; the check is on the entry, not on what it
  // holds.
  EXPECT_EQ(panic_message([&] { live.insert_stable_span(g, st, h); }),
            "entry already exists in the live set");
}

}  // namespace
}  // namespace oskel::bytes
