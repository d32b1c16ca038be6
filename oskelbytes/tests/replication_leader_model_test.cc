/*
 * Checks how a leader tracks its followers' exchanges, first on a bare LeaderModel with chosen
 * times and then through ReplicationLeader on a kernel fixture. The table holds an entry per
 * follower, and the exchange handle in it is shared with whoever runs the exchange, so cancelling
 * through the table is seen by the runner. Beginning an exchange also counts towards a periodic
 * sweep that drops silent followers and cancels their handles. Ending one through
 * update_leader_state stores the report and frees the entry for the next exchange.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "kernel_test_support.h"
#include "oskel/bytes/store/replication/leader/leader_model.h"
#include "oskel/bytes/store/replication/leader/replication_leader.h"

namespace oskel::bytes {
namespace {

using namespace kerneltest;
using namespace std::chrono_literals;

InstanceId node(u128 n) { return FileId::from_u128(n); }

// A fixed start time makes the time-out cases plain arithmetic, independent of the real clock.
const WallTime kT0 = WallTime(std::chrono::seconds(1'000'000'000));

// The first duration is the stale time-out, counted from a follower's last report. The second is
// the initial time-out, for a follower that has not reported yet.
LeaderModel model() { return LeaderModel(FileId::from_u128(77), 300s, 3600s); }

// Runs the sweep's counting calls until the one that sweeps.
void sweep_now(LeaderModel& m, WallTime now) {
  // maybe_sweep returns false while it only counts, so the loop ends right after a sweep has run
  // with the given time, wherever the counter stood before.
  while (!ExchangeRegistry::maybe_sweep(m, now)) {}
}

TEST(ReplicationLeaderModel, OneExchangePerFollower) {
  LeaderModel m = model();
  auto first = m.set_active_exchange(node(1), kT0);
  EXPECT_EQ(first.follower, node(1));
  EXPECT_EQ(first.started, kT0);
  EXPECT_FALSE(first.handle->cancelled());
  EXPECT_EQ(panic_message([&] { m.set_active_exchange(node(1), kT0 + 1s); }),
            "attempt to override active exchange for a follower");
  // Another follower is independent.
  auto other = m.set_active_exchange(node(2), kT0);
  EXPECT_NE(other.handle, first.handle);

  // After a cancellation emptied the table, a new exchange begins.
  m.cancel_exchanges();
  EXPECT_TRUE(first.handle->cancelled());
  EXPECT_TRUE(other.handle->cancelled());
  EXPECT_TRUE(m.followers().empty());
  auto again = m.set_active_exchange(node(1), kT0 + 5s);
  EXPECT_FALSE(again.handle->cancelled());
  // This reference points into the follower table. The sweep below erases the entry, so it must
  // not be read after that.
  const FollowerEntry& e = m.followers().at(node(1));
  EXPECT_EQ(e.first_recorded, kT0 + 5s);
  EXPECT_EQ(e.exchange_started, kT0 + 5s);
  EXPECT_FALSE(e.reported_at);

  // After the sweep removed the entry, too.
  sweep_now(m, kT0 + 5s + 3601s);
  EXPECT_TRUE(again.handle->cancelled());
  EXPECT_TRUE(m.followers().empty());
  auto after_sweep = m.set_active_exchange(node(1), kT0 + 9000s);
  EXPECT_FALSE(after_sweep.handle->cancelled());
}

// An entry that ended its exchange keeps its first record when the next one begins.
TEST(ReplicationLeaderModel, ANewExchangeKeepsTheEntrysHistory) {
  LeaderModel m = model();
  m.set_active_exchange(node(1), kT0);
  FollowerEntry& e = m.followers().at(node(1));
  // Clearing the handle by hand ends the exchange. With it still in place, the next
  // set_active_exchange for this follower would panic.
  e.active_exchange.reset();
  e.reported_at = kT0 + 2s;
  e.last_report = std::make_shared<const FollowerReport>(FollowerReport{4, 5});
  m.set_active_exchange(node(1), kT0 + 10s);
  const FollowerEntry& after = m.followers().at(node(1));
  EXPECT_EQ(after.first_recorded, kT0);
  EXPECT_EQ(after.exchange_started, kT0 + 10s);
  EXPECT_EQ(after.reported_at, kT0 + 2s);
  ASSERT_TRUE(after.last_report);
  EXPECT_EQ(after.last_report->data_model, 4u);
}

TEST(ReplicationLeaderModel, SweepRunsOnEvery534thCall) {
  LeaderModel m = model();
  m.set_active_exchange(node(1), kT0);
  // At 10,000 seconds the entry is well past the 3600 second initial time-out, so the call counter
  // is the only thing that delays its removal.
  const WallTime late = kT0 + 10'000s;
  for (int round = 0; round < 2; ++round) {
    for (std::uint32_t i = 1; i <= 533; ++i) {
      ASSERT_FALSE(ExchangeRegistry::maybe_sweep(m, late)) << i;
      ASSERT_EQ(m.sweep_counter(), i);
    }
    // In the first round the overdue entry survives all 533 counting calls. In the second the
    // table is already empty, yet the 534th call still returns true: the result says that a sweep
    // ran, not that it removed something.
    EXPECT_EQ(m.followers().size(), round == 0 ? 1u : 0u);
    EXPECT_TRUE(ExchangeRegistry::maybe_sweep(m, late));
    EXPECT_EQ(m.sweep_counter(), 0u);
    EXPECT_TRUE(m.followers().empty());
  }
}

TEST(ReplicationLeaderModel, SweepRemovesSilentFollowers) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> reported;  // after kT0
    std::chrono::seconds now;                      // after kT0
    bool removed;
  };
  // Both limits are inclusive: a report at 100 is 300 seconds old at 400 and stays, but 301
  // seconds old at 401 and goes. Once a follower has reported, only the stale time-out applies, so
  // a report at 4000 keeps it at 4100. A time before the recorded one removes the entry at once.
  const Case cases[] = {
      {"never reported, at the initial time-out", std::nullopt, 3600s, false},
      {"never reported, past the initial time-out", std::nullopt, 3601s, true},
      {"reported, at the stale time-out", 100s, 400s, false},
      {"reported, past the stale time-out", 100s, 401s, true},
      {"a report keeps a follower past the initial time-out", 4000s, 4100s, false},
      {"the clock went back before the first record", std::nullopt, -1s, true},
      {"the clock went back before the report", 100s, 99s, true},
  };
  for (const Case& c : cases) {
    LeaderModel m = model();
    auto ex = m.set_active_exchange(node(1), kT0);
    // Only the report time is set and the exchange stays active, so the check on the handle can
    // show that removal cancels it.
    if (c.reported) m.followers().at(node(1)).reported_at = kT0 + *c.reported;
    sweep_now(m, kT0 + c.now);
    EXPECT_EQ(m.followers().contains(node(1)), !c.removed) << c.name;
    EXPECT_EQ(ex.handle->cancelled(), c.removed) << c.name;
  }
}

TEST(ReplicationLeaderModel, BeginExchangeAnswersTheRunningOne) {
  KernelFixture f;
  auto first = ReplicationLeader::begin_exchange(*f.kernel, node(1));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->running);
  auto second = ReplicationLeader::begin_exchange(*f.kernel, node(1));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->running);
  EXPECT_EQ(second->exchange.handle, first->exchange.handle);
  EXPECT_EQ(second->exchange.started, first->exchange.started);
  // A cancelled exchange is cleared and a new one begins.
  first->exchange.handle->cancel();
  auto third = ReplicationLeader::begin_exchange(*f.kernel, node(1));
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->running);
  // The first handle is still owned here, so its address cannot have been reused and differing
  // pointers prove a new exchange.
  EXPECT_NE(third->exchange.handle, first->exchange.handle);
  // Each begin_exchange call counts once towards the sweep, including the one that only answered
  // the running exchange.
  EXPECT_EQ(f.kernel->lock()->role.leader()->sweep_counter(), 3u);
}

TEST(ReplicationLeaderModel, UpdateLeaderStateEndsTheExchange) {
  KernelFixture f;
  auto begun = ReplicationLeader::begin_exchange(*f.kernel, node(1));
  ASSERT_TRUE(begun);
  auto report = std::make_shared<const FollowerReport>(FollowerReport{3, 4});
  ASSERT_TRUE(ReplicationLeader::update_leader_state(*f.kernel, begun->exchange, report));
  {
    // The inner scope gives up the lock and the reference into the table before the calls below
    // work on the same kernel.
    auto locked = f.kernel->lock();
    const FollowerEntry& e = locked->role.leader()->followers().at(node(1));
    EXPECT_FALSE(e.active_exchange);
    EXPECT_EQ(e.last_report, report);
    EXPECT_TRUE(e.reported_at);
  }
  // The next exchange of that follower begins fresh.
  auto next = ReplicationLeader::begin_exchange(*f.kernel, node(1));
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->running);

  // An entry the sweep removed is recorded again.
  f.kernel->lock()->role.leader()->followers().clear();
  // Clearing the table does not cancel the handle, so the update is still accepted and creates the
  // entry anew.
  ASSERT_TRUE(ReplicationLeader::update_leader_state(*f.kernel, next->exchange, report));
  EXPECT_TRUE(f.kernel->lock()->role.leader()->followers().contains(node(1)));

  // A cancelled exchange records nothing.
  auto cancelled = ReplicationLeader::begin_exchange(*f.kernel, node(2));
  ASSERT_TRUE(cancelled);
  cancelled->exchange.handle->cancel();
  auto r = ReplicationLeader::update_leader_state(*f.kernel, cancelled->exchange, report);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "an operation was cancelled");
  EXPECT_FALSE(f.kernel->lock()->role.leader()->followers().at(node(2)).reported_at);
}

TEST(ReplicationLeaderModel, FollowersAreRefused) {
  KernelFixture f;
  auto begun = ReplicationLeader::begin_exchange(*f.kernel, node(1));
  ASSERT_TRUE(begun);
  switch_role(*f.kernel, false);
  const char* kMessage = "attempt to execute `update_leader_state` operation on a non-leader node";
  auto b = ReplicationLeader::begin_exchange(*f.kernel, node(1));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), kMessage);
  // The null report plays no part, because the role check refuses the call.
  auto u = ReplicationLeader::update_leader_state(*f.kernel, begun->exchange, nullptr);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), kMessage);
}

// Handles are shared with the threads that run exchanges: cancelling from the kernel while
// exchanges poll their flags.
TEST(ReplicationLeaderModel, CancellationReachesRunningExchanges) {
  LeaderModel m = model();
  std::vector<std::shared_ptr<ExchangeHandle>> handles;
  for (u128 i = 1; i <= 4; ++i) handles.push_back(m.set_active_exchange(node(i), kT0).handle);
  std::vector<std::thread> exchanges;
  std::atomic<int> stopped{0};
  for (auto& h : handles) {
    // The handle is captured by value: cancel_exchanges empties the table, and each thread needs
    // its own share to go on polling. The counter can be captured by reference because the threads
    // are joined before it goes out of scope.
    exchanges.emplace_back([h, &stopped] {
      while (!h->cancelled()) std::this_thread::yield();
      stopped.fetch_add(1);
    });
  }
  // Cancelling has to come before the joins, since the threads spin until their flag is set.
  m.cancel_exchanges();
  for (auto& t : exchanges) t.join();
  EXPECT_EQ(stopped.load(), 4);
}

}  // namespace
}  // namespace oskel::bytes
