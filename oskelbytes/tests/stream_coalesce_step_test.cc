// The event stream's coalescing as the store's maintenance runs it, over a store of real files:
// each call takes the maintenance transaction for itself and completes it, answers whether it
// found work, is refused at once beside another maintenance or by a kernel that takes none, and
// drops its transaction uncompleted when the coalescing fails.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ingest_buf_test_support.h"
#include "oskel/bytes/store/stream/coalesce/stream_coalesce_step.h"
#include "oskel/bytes/store/store_metrics.h"
#include "stream_coalesce_test_support.h"

namespace oskel::bytes {
namespace {

using coalescetest::CoalesceStore;
using coalescetest::names_of;

std::vector<u128> range_ids(u128 from, u128 to, u128 step = 1) {
  std::vector<u128> out;
  for (u128 i = from; i < to; i += step) out.push_back(i);
  return out;
}

TEST(StreamCoalesceStep, OneStepPerCallInItsOwnCompletedTransaction) {
  StoreMetrics& m = StoreMetrics::get();
  struct Case {
    const char* what;
    std::vector<std::pair<u128, std::vector<u128>>> writes;
    // The answers of the calls until the first false.
    std::vector<bool> answers;
  };
  const std::vector<Case> cases = {
      {"nothing to coalesce", {}, {false}},
      {"two ticks", {{0, range_ids(0, 40)}, {100, range_ids(100, 140)}}, {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CoalesceStore s;
    std::vector<u128> ids;
    for (const auto& [tick, w] : c.writes) {
      s.write(tick, w);
      ids.insert(ids.end(), w.begin(), w.end());
    }
    for (bool expected : c.answers) {
      const std::uint64_t completes = m.maintenance_transaction_complete.get();
      const std::uint64_t dirty = m.maintenance_transaction_dirty_complete.get();
      auto did = coalesce_next_stream(*s.kernel, s.coalescer());
      ASSERT_TRUE(did) << did.error().debug();
      EXPECT_EQ(*did, expected);
      EXPECT_EQ(m.maintenance_transaction_complete.get() - completes, 1u);
      EXPECT_EQ(m.maintenance_transaction_dirty_complete.get() - dirty, 0u);
    }
    EXPECT_EQ(s.buf_count(), 0u);
    EXPECT_EQ(s.read_all(), names_of(ids));
  }
}

TEST(StreamCoalesceStep, RefusedBesideAnotherMaintenanceOrByTheKernel) {
  struct Case {
    const char* what;
    std::function<std::optional<KernelMaintenanceTransaction>(CoalesceStore&)> before;
    StoreError::Kind kind;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"another maintenance", [](CoalesceStore& s) { return std::optional(s.maintenance()); },
       StoreError::Kind::MaintenanceAlreadyRunning, "maintenance is already running"},
      {"closed kernel",
       [](CoalesceStore& s) {
         EXPECT_TRUE(s.kernel->close());
         return std::optional<KernelMaintenanceTransaction>();
       },
       StoreError::Kind::BeginTransaction, "error beginning a transaction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CoalesceStore s;
    s.write(0, range_ids(0, 40));
    s.write(100, range_ids(100, 140));
    const std::size_t bufs = s.buf_count();
    auto held = c.before(s);
    auto next = coalesce_next_stream(*s.kernel, s.coalescer());
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().kind(), c.kind);
    EXPECT_EQ(next.error().message(), c.message);
    auto all = coalesce_all_streams(*s.kernel, s.coalescer());
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().kind(), c.kind);
    if (held) {
      // Nothing changed; once the other maintenance ends, the step runs.
      EXPECT_EQ(s.buf_count(), bufs);
      held->complete_locked();
      held.reset();
      auto after = coalesce_next_stream(*s.kernel, s.coalescer());
      ASSERT_TRUE(after);
      EXPECT_TRUE(*after);
    }
  }
}

TEST(StreamCoalesceStep, AFailedStepDropsItsTransactionUncompleted) {
  StoreMetrics& m = StoreMetrics::get();
  using Step = std::function<Result<void, StoreError>(CoalesceStore&)>;
  const std::vector<std::pair<const char*, Step>> steps = {
      {"next",
       [](CoalesceStore& s) -> Result<void, StoreError> {
         auto r = coalesce_next_stream(*s.kernel, s.coalescer());
         if (!r) return fail(std::move(r).error());
         return {};
       }},
      {"all", [](CoalesceStore& s) { return coalesce_all_streams(*s.kernel, s.coalescer()); }},
  };
  for (const auto& [what, step] : steps) {
    SCOPED_TRACE(what);
    CoalesceStore s;
    s.write(0, range_ids(0, 40));
    s.write(100, range_ids(100, 140));
    IngestBufModel damaged;
    {
      auto txn = s.kernel->read();
      damaged = txn->model().stream.ticks().by_range().begin()->second.front();
    }
    s.live_set->make_ingest_bufs_read_only({damaged});
    {
      // The identifier is damaged: no ingest buffer can be read from the file (damage after its
      // last whole block would be an unfinished tail, read up to that block).
      auto bytes = bytes::testing::file_bytes(damaged.path);
      bytes[0] ^= 0xFF;
      bytes::testing::write_file(damaged.path, bytes);
    }
    s.reopen();
    const std::uint64_t completes = m.maintenance_transaction_complete.get();
    const std::uint64_t dirty = m.maintenance_transaction_dirty_complete.get();
    auto r = step(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StoreError::Kind::CoalesceStream);
    EXPECT_EQ(r.error().message(), "error attempting to coalesce ingest buffers");
    EXPECT_EQ(m.maintenance_transaction_complete.get() - completes, 0u);
    EXPECT_EQ(m.maintenance_transaction_dirty_complete.get() - dirty, 1u);
    EXPECT_EQ(s.buf_count(), 2u);
    // The maintenance is free again.
    BeginMaintenance again = s.kernel->begin_maintenance();
    EXPECT_TRUE(again.running());
  }
}

TEST(StreamCoalesceStep, CoalesceAllStreamsLeavesNothingToDo) {
  CoalesceStore s;
  // Several buffers in some ticks, then late events under the first span.
  s.write(0, range_ids(0, 50, 2));
  s.live_set->make_ingest_bufs_read_only({});
  s.write(0, range_ids(1, 50, 2));
  s.write(100, range_ids(100, 160));
  s.write(300, range_ids(300, 310));
  ASSERT_TRUE(coalesce_all_streams(*s.kernel, s.coalescer()));
  s.write(0, range_ids(50, 60));
  ASSERT_TRUE(coalesce_all_streams(*s.kernel, s.coalescer()));
  EXPECT_EQ(s.buf_count(), 0u);
  std::vector<u128> ids = range_ids(0, 60);
  for (u128 i : range_ids(100, 160)) ids.push_back(i);
  for (u128 i : range_ids(300, 310)) ids.push_back(i);
  EXPECT_EQ(s.read_all(), names_of(ids));
  auto next = coalesce_next_stream(*s.kernel, s.coalescer());
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
}

}  // namespace
}  // namespace oskel::bytes
