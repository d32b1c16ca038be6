/*
 * Drives a kernel through changes between leader and follower and checks what each change keeps,
 * creates, cancels or refuses. A switch needs a drained kernel: the tests either call drain and
 * then become_leader or become_follower, or use switch_role for the whole change, after which the
 * kernel is writable again. Results are read through the guard from lock(), which exposes state,
 * role and metadata together. Guards are mostly confined to small blocks so that they are released
 * before the next kernel call. The later tests cover the follower side: how follow() moves the
 * generation and when begin_follow() refuses.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "kernel_test_support.h"
#include "oskel/bytes/store/replication/follower/follow_transaction.h"
#include "oskel/bytes/store/replication/leader/replication_leader.h"
#include "oskel/std/platform/fault.h"

namespace oskel::bytes {
namespace {

using namespace kerneltest;
using namespace std::chrono_literals;

constexpr std::string_view kGroupKey = "node-replicationgroup";

InstanceId node(u128 n) { return FileId::from_u128(n); }

// Commits `key` = a 4-byte little-endian value.
bool put_u32(Metadata& md, std::string_view key, std::uint32_t v, std::size_t width = 4) {
  // The value fills the first four bytes whatever the width, so width must be at least 4. A larger
  // one makes an entry of the wrong size for the promotion test.
  Bytes b(width);
  store_u32_le(b.data(), v);
  auto batch = md.begin_batch();
  if (!batch) return false;
  batch->put(StoreKey::from_bytes({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}),
             b);
  return std::move(*batch).commit().has_value();
}

KernelState state_of(Kernel& k) { return k.lock()->state; }

// Brings the kernel to the state from which a role switch is allowed. drain() must both succeed
// and yield true. A failed ASSERT returns from this helper only, not from the calling test.
void drain(Kernel& k) {
  ASSERT_TRUE(k.begin_drain());
  auto d = k.drain();
  ASSERT_TRUE(d && *d);
}

// A switch refused for its state leaves role and state as they were.
TEST(KernelRoleSwitch, OnlyADrainedKernelSwitches) {
  struct Case {
    const char* name;
    bool start_follower;
    bool to_leader;
    KernelState state;
    const char* message;
  };
  const Case cases[] = {
      {"lead while writable", true, true, KernelState::Writable,
       "the store is in an invalid state Writable"},
      {"lead while draining", true, true, KernelState::Draining,
       "the store is in an invalid state Draining"},
      {"follow while writable", false, false, KernelState::Writable,
       "the store is in an invalid state Writable"},
      {"follow when closed", false, false, KernelState::Closed,
       "the store is in an invalid state Closed"},
      {"lead when closed", true, true, KernelState::Closed,
       "the store is in an invalid state Closed"},
  };
  for (const Case& c : cases) {
    KernelFixture f;
    // The fixture opens as a writable leader, so only the rows that start as a follower need a
    // switch first.
    if (c.start_follower) switch_role(*f.kernel, false);
    if (c.state == KernelState::Draining) {
      ASSERT_TRUE(f.kernel->begin_drain()) << c.name;
    }
    if (c.state == KernelState::Closed) {
      ASSERT_TRUE(f.kernel->close()) << c.name;
    }
    auto r = c.to_leader ? f.kernel->become_leader() : f.kernel->become_follower();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), KernelError::Kind::InvalidState) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    auto locked = f.kernel->lock();
    EXPECT_EQ(locked->state, c.state) << c.name;
    EXPECT_EQ(locked->role.is_follower(), c.start_follower) << c.name;
    // No row may leave a group behind: neither becoming a follower nor a refused promotion stores
    // one.
    EXPECT_FALSE(locked->metadata.get_committed(kGroupKey)) << c.name;
  }
}

TEST(KernelRoleSwitch, RunningWorkOnADrainedKernelStops) {
  struct Case {
    bool leader, maintenance;
    const char* message;
  };
  // The kernel is still a leader in all four rows, so the two leader rows show that the check
  // applies even when the role would not change.
  const Case cases[] = {
      {true, true, "attempt to become a leader while maintenance is active"},
      {true, false, "attempt to become a leader while a write is active"},
      {false, true, "attempt to become a follower while maintenance is active"},
      {false, false, "attempt to become a follower while a write is active"},
  };
  for (const Case& c : cases) {
    KernelFixture f;
    drain(*f.kernel);
    {
      // Sets the marker directly, with no real writer or maintenance job behind it. The block then
      // releases the guard before the switch is tried.
      auto locked = f.kernel->lock();
      (c.maintenance ? locked->active_maintenance : locked->active_writer) = 99;
    }
    // Active work on a drained kernel is a broken invariant, so it panics, whereas a wrong state
    // comes back as an error.
    EXPECT_EQ(panic_message([&] {
                (void)(c.leader ? f.kernel->become_leader() : f.kernel->become_follower());
              }),
              c.message);
    auto locked = f.kernel->lock();
    // Clears both markers, whichever one the row set, before the fixture is torn down.
    locked->active_maintenance.reset();
    locked->active_writer.reset();
  }
}

// A promotion stores a new random group once; later promotions reuse it.
TEST(KernelRoleSwitch, PromotionGetsOrCreatesTheReplicationGroup) {
  KernelFixture f;
  switch_role(*f.kernel, false);
  // Having been a follower does not create a group; the promotion below is what stores the first
  // one.
  EXPECT_FALSE(f.kernel->lock()->metadata.read_replication_group());
  {
    drain(*f.kernel);
    ASSERT_TRUE(f.kernel->become_leader());
  }
  std::optional<FileId> group;
  {
    auto locked = f.kernel->lock();
    EXPECT_EQ(locked->state, KernelState::Writable);
    ASSERT_TRUE(locked->role.is_leader());
    group = locked->metadata.read_replication_group();
    ASSERT_TRUE(group);
    EXPECT_EQ(locked->role.leader()->replication_group(), *group);
    // A version-4 UUID.
    EXPECT_EQ(group->bytes[6] >> 4, 4);
    // The top two bits must be binary 10, which puts byte 8 between 0x80 and 0xBF: 0xB3 >> 6 gives
    // 2.
    EXPECT_EQ(group->bytes[8] >> 6, 2);
    // Without stored values, the time-outs are the defaults.
    EXPECT_EQ(locked->role.leader()->stale_timeout(), 300s);
    EXPECT_EQ(locked->role.leader()->initial_timeout(), 3600s);
    EXPECT_EQ(locked->role.leader()->sweep_counter(), 0u);
    EXPECT_TRUE(locked->role.leader()->followers().empty());
  }
  switch_role(*f.kernel, false);
  {
    auto locked = f.kernel->lock();
    ASSERT_TRUE(locked->role.is_follower());
    // The new follower model carries the stored group, so a demoted node still knows which group
    // it belonged to.
    EXPECT_EQ(locked->role.follower()->replication_group(), group);
  }
  switch_role(*f.kernel, true);
  auto locked = f.kernel->lock();
  EXPECT_EQ(locked->role.leader()->replication_group(), *group);
  EXPECT_EQ(locked->metadata.read_replication_group(), group);
}

TEST(KernelRoleSwitch, PromotionReadsTheFollowerTimeouts) {
  KernelFixture f;
  switch_role(*f.kernel, false);
  {
    auto locked = f.kernel->lock();
    // Written while the kernel is a follower, so the leader made by the next promotion is the one
    // that must pick the values up.
    ASSERT_TRUE(put_u32(locked->metadata, "const-replstalesecs", 7));
    ASSERT_TRUE(put_u32(locked->metadata, "const-replinitsecs", 11));
  }
  switch_role(*f.kernel, true);
  {
    auto locked = f.kernel->lock();
    EXPECT_EQ(locked->role.leader()->stale_timeout(), 7s);
    EXPECT_EQ(locked->role.leader()->initial_timeout(), 11s);
  }
  // A stored value of the wrong width stops the promotion.
  switch_role(*f.kernel, false);
  {
    auto locked = f.kernel->lock();
    // The number is still 11 and only the width changes, from 4 to 8 bytes, so the panic below can
    // come only from the length check.
    ASSERT_TRUE(put_u32(locked->metadata, "const-replinitsecs", 11, 8));
  }
  drain(*f.kernel);
  EXPECT_EQ(panic_message([&] { (void)f.kernel->become_leader(); }), "invalid const value len");
}

TEST(KernelRoleSwitch, FailedGroupCommitChangesNothing) {
  KernelFixture f;
  switch_role(*f.kernel, false);
  drain(*f.kernel);
  {
    // The fault is armed after the drain, so that it hits the commit inside become_leader and not
    // an earlier write. It ends with the block, before the checks below.
    platform::ScopedFault fault(platform::FaultOp::kWrite, 1, EIO);
    auto r = f.kernel->become_leader();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), KernelError::Kind::CommitTransaction);
    EXPECT_EQ(r.error().message(), "error committing a metadata transaction");
  }
  auto locked = f.kernel->lock();
  // The role, the state and the stored group must all be as they were before the attempt, which
  // leaves a drained follower.
  EXPECT_TRUE(locked->role.is_follower());
  EXPECT_EQ(locked->state, KernelState::Drained);
  EXPECT_FALSE(locked->metadata.read_replication_group());
}

// A leader told to lead again keeps its followers and their exchanges.
TEST(KernelRoleSwitch, LeadingAgainKeepsTheFollowers) {
  KernelFixture f;
  auto begun = ReplicationLeader::begin_exchange(*f.kernel, node(1));
  ASSERT_TRUE(begun);
  drain(*f.kernel);
  ASSERT_TRUE(f.kernel->become_leader());
  EXPECT_EQ(state_of(*f.kernel), KernelState::Writable);
  // The exchange began before the drain, so neither draining nor leading again may cancel it.
  EXPECT_FALSE(begun->exchange.handle->cancelled());
  auto locked = f.kernel->lock();
  ASSERT_TRUE(locked->role.leader()->followers().contains(node(1)));
  // Finding the node is not enough: its entry must still hold the very handle that begin_exchange
  // returned.
  EXPECT_EQ(locked->role.leader()->followers().at(node(1)).active_exchange, begun->exchange.handle);
}

// A demotion cancels every exchange and forgets any leader the kernel knew as a follower before.
TEST(KernelRoleSwitch, DemotionCancelsExchanges) {
  KernelFixture f;
  switch_role(*f.kernel, false);
  // Two follows raise the generation to 2, so the 0 expected after the later demotion proves that
  // a new model was made rather than the old one revived.
  ASSERT_TRUE(f.kernel->follow(node(9)));
  ASSERT_TRUE(f.kernel->follow(node(10)));
  switch_role(*f.kernel, true);
  auto a = ReplicationLeader::begin_exchange(*f.kernel, node(1));
  auto b = ReplicationLeader::begin_exchange(*f.kernel, node(2));
  ASSERT_TRUE(a && b);
  switch_role(*f.kernel, false);
  EXPECT_TRUE(a->exchange.handle->cancelled());
  EXPECT_TRUE(b->exchange.handle->cancelled());
  {
    auto locked = f.kernel->lock();
    const FollowerModel* model = locked->role.follower();
    ASSERT_TRUE(model);
    EXPECT_EQ(model->leader_state(), FollowerLeaderState::NoLeader);
    EXPECT_EQ(model->generation(), 0u);
    EXPECT_EQ(locked->state, KernelState::Writable);
  }
  // A follower told to follow again keeps its model.
  ASSERT_TRUE(f.kernel->follow(node(3)));
  switch_role(*f.kernel, false);
  auto locked = f.kernel->lock();
  // The follow above took the new model from 0 to 1. A replaced model would show 0 and no leader,
  // so 1 and node 3 prove it was kept.
  EXPECT_EQ(locked->role.follower()->generation(), 1u);
  EXPECT_EQ(locked->role.follower()->leader(), node(3));
}

TEST(KernelRoleSwitch, TeardownCancelsExchanges) {
  // Declared outside the block so that this reference keeps the handle alive after the kernel is
  // gone, when the cancellation is checked.
  std::shared_ptr<ExchangeHandle> handle;
  {
    KernelFixture f;
    auto begun = ReplicationLeader::begin_exchange(*f.kernel, node(1));
    ASSERT_TRUE(begun);
    handle = begun->exchange.handle;
    EXPECT_FALSE(handle->cancelled());
  }
  EXPECT_TRUE(handle->cancelled());
}

TEST(KernelRoleSwitch, FollowChangesTheAssociation) {
  struct Step {
    std::optional<u128> leader;
    std::uint64_t generation;
    FollowerLeaderState state;
  };
  // Each step from the state the previous one left.
  const Step steps[] = {
      {1, 1, FollowerLeaderState::LeaderKnown},  // a leader while none is known
      {1, 1, FollowerLeaderState::LeaderKnown},  // the known leader again: no change
      {2, 2, FollowerLeaderState::LeaderKnown},  // another leader
      {std::nullopt, 3, FollowerLeaderState::NoLeader},
      {std::nullopt, 4, FollowerLeaderState::NoLeader},  // none again still rises
      {2, 5, FollowerLeaderState::LeaderKnown},
  };
  KernelFixture f;
  switch_role(*f.kernel, false);
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    std::optional<InstanceId> leader;
    // An absent leader is passed on as an empty optional, which tells the follower to forget the
    // one it has.
    if (s.leader) leader = node(*s.leader);
    ASSERT_TRUE(f.kernel->follow(leader)) << i;
    auto locked = f.kernel->lock();
    EXPECT_EQ(locked->role.follower()->generation(), s.generation) << i;
    EXPECT_EQ(locked->role.follower()->leader_state(), s.state) << i;
    // The leader is compared only for steps that name one, since the other steps end in NoLeader.
    if (s.leader) {
      EXPECT_EQ(locked->role.follower()->leader(), node(*s.leader)) << i;
    }
  }
  // Once promoted, the kernel has no follower model to update, so follow() returns an error
  // instead of changing anything.
  switch_role(*f.kernel, true);
  auto r = f.kernel->follow(node(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), KernelError::Kind::NotFollower);
}

TEST(KernelRoleSwitch, BeginFollowRefusals) {
  struct Case {
    const char* name;
    bool follower;
    bool draining;
    const char* message;
  };
  const Case cases[] = {
      {"leader", false, false, "attempt to execute operation on a non-follower node"},
      {"draining follower", true, true, "the store is in an invalid state Draining"},
  };
  for (const Case& c : cases) {
    KernelFixture f;
    if (c.follower) switch_role(*f.kernel, false);
    if (c.draining) {
      ASSERT_TRUE(f.kernel->begin_drain());
    }
    auto r = f.kernel->begin_follow();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    // The write lock was given back.
    EXPECT_TRUE(f.kernel->write_lock()->semaphore.try_acquire()) << c.name;
    // Returns the permit taken by the check, so the fixture is torn down with the write lock free.
    f.kernel->write_lock()->semaphore.release();
  }
}

}  // namespace
}  // namespace oskel::bytes
