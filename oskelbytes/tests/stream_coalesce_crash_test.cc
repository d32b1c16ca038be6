// Coalescing that fails at any write, sync or rename leaves a store that holds every committed
// event exactly once, both as the running kernel reads it and as it reopens from its metadata;
// and writers committing into ticks while they are being coalesced lose nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "stream_coalesce_test_support.h"
#include "oskel/std/platform/fault.h"

namespace oskel::bytes {
namespace {

using coalescetest::CoalesceStore;
using coalescetest::names_of;
using platform::FaultOp;

// A store with spans, late events overlapping one of them, and ticks outside every span: a
// forced coalescing then runs both generations.
std::vector<u128> prepare(CoalesceStore& s) {
  std::vector<u128> ids;
  auto write = [&](u128 tick, std::vector<u128> batch) {
    s.write(tick, batch);
    ids.insert(ids.end(), batch.begin(), batch.end());
  };
  write(0, {1, 5, 9});
  write(100, {101, 150});
  write(200, {201, 202, 203});
  {
    auto tx = s.maintenance();
    if (!stream_coalesce_all(tx, s.coalescer())) std::abort();
    tx.complete_locked();
  }
  write(100, {120, 160});
  write(300, {301, 399});
  write(400, {400});
  write(300, {350});
  std::sort(ids.begin(), ids.end());
  return ids;
}

Result<void, StreamCoalesceError> coalesce(CoalesceStore& s) {
  auto tx = s.maintenance();
  auto r = stream_coalesce_all(tx, s.coalescer());
  tx.complete_locked();
  return r;
}

TEST(StreamCoalesceCrash, EveryFailedWriteSyncOrRenameKeepsEachEventOnce) {
  for (FaultOp op : {FaultOp::kWrite, FaultOp::kSync, FaultOp::kRename}) {
    std::uint64_t calls = 0;
    {
      CoalesceStore s;
      const std::vector<u128> ids = prepare(s);
      platform::arm_fault(op, UINT32_MAX, EIO);
      const std::uint64_t before = platform::armed_call_count(op);
      ASSERT_TRUE(coalesce(s));
      calls = platform::armed_call_count(op) - before;
      platform::disarm_all_faults();
      ASSERT_EQ(s.read_all(), names_of(ids));
    }
    ASSERT_GT(calls, 0u);
    for (std::uint64_t n = 1; n <= calls; ++n) {
      SCOPED_TRACE(testing::Message()
                   << "operation " << int(op) << ", call " << n << " of " << calls);
      CoalesceStore s;
      const std::vector<u128> ids = prepare(s);
      platform::arm_fault(op, static_cast<std::uint32_t>(n), EIO);
      const std::uint64_t fired = platform::fired_fault_count(op);
      (void)coalesce(s);
      EXPECT_EQ(platform::fired_fault_count(op) - fired, 1u);
      platform::disarm_all_faults();
      EXPECT_EQ(s.read_all(), names_of(ids));
      s.reopen();
      EXPECT_EQ(s.read_all(), names_of(ids));
      // What the failure left behind coalesces on the next attempt.
      ASSERT_TRUE(coalesce(s));
      EXPECT_EQ(s.buf_count(), 0u);
      EXPECT_EQ(s.read_all(), names_of(ids));
    }
  }
}

TEST(StreamCoalesceStress, WritersIntoTicksBeingCoalescedLoseNothing) {
  CoalesceStore s;
  constexpr int kTicks = 6;
  constexpr int kWrites = 600;
  std::atomic<bool> done{false};
  // A failed run stops the writer, so the thread is joined before the test fails.
  std::atomic<bool> stop{false};
  std::string failure;
  std::vector<u128> written;
  std::thread writer([&] {
    std::mt19937 rng(7);
    std::vector<u128> next(kTicks, 0);
    for (int i = 0; i < kWrites && !stop; ++i) {
      const int t = static_cast<int>(rng() % kTicks);
      const u128 tick = u128(t) * 100;
      std::vector<u128> batch;
      for (unsigned k = 0, n = 1 + rng() % 2; k < n && next[t] < 100; ++k)
        batch.push_back(tick + next[t]++);
      s.write(tick, batch);
      written.insert(written.end(), batch.begin(), batch.end());
    }
    done = true;
  });
  int rounds = 0;
  while (!done) {
    auto tx = s.maintenance();
    try {
      // A buffer the writer holds at that moment refuses its seal: the run fails and leaves it
      // for a later round, which is no loss.
      const auto transient = [](const StreamCoalesceError& e) {
        return e.kind() == StreamCoalesceError::Kind::EnsureReadOnly;
      };
      if (rounds % 3 == 0) {
        auto r = stream_coalesce_all(tx, s.coalescer());
        if (!r && !transient(r.error())) failure = r.error().debug();
      } else {
        auto r = stream_coalesce_next(tx, s.coalescer());
        if (!r && !transient(r.error())) failure = r.error().debug();
      }
    } catch (const std::exception& e) {
      failure = std::string("stopped: ") + e.what();
    }
    if (!failure.empty()) {
      stop = true;
      break;
    }
    tx.complete_locked();
    ++rounds;
  }
  writer.join();
  ASSERT_EQ(failure, "");
  std::sort(written.begin(), written.end());
  EXPECT_GT(rounds, 1);
  EXPECT_EQ(s.read_all(), names_of(written));
  ASSERT_TRUE(coalesce(s));
  EXPECT_EQ(s.buf_count(), 0u);
  EXPECT_EQ(s.read_all(), names_of(written));
  s.reopen();
  EXPECT_EQ(s.read_all(), names_of(written));
}

}  // namespace
}  // namespace oskel::bytes
