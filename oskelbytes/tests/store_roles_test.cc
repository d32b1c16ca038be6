/*
 * Drives a store's changes of role, and the start of a leader's transaction, over a kernel
 * fixture. A switch is refused until the kernel has been drained, so each successful one follows a
 * call of the drain helper. Promotion also runs the callbacks registered on the store. Successes
 * and failures show up in process-wide counters, which is why the tests compare differences and
 * not absolute values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "oskel/bytes/store/replication/leader/lead_transaction.h"
#include "oskel/bytes/store/store.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/platform/fault.h"

namespace oskel::bytes {
namespace {

using namespace kerneltest;

StoreMetrics& m() { return StoreMetrics::get(); }

// The assertions return from this helper only, so a failed drain marks the test as failed but the
// caller goes on.
void drain(Kernel& k) {
  ASSERT_TRUE(k.begin_drain());
  auto d = k.drain();
  ASSERT_TRUE(d && *d);
}

// Promotion callbacks run once each, in order; a failing one is counted and the rest still run.
TEST(StoreRoles, PromotionRunsCallbacksOnce) {
  KernelFixture f;
  Store store(f.kernel);
  std::vector<int> ran;
  store.on_become_leader([&]() -> Result<void> {
    ran.push_back(1);
    return {};
  });
  store.on_become_leader([&]() -> Result<void> {
    ran.push_back(2);
    // This failure reaches the counter but not the caller: become_leader still succeeds, and the
    // third callback runs.
    return fail(Error::generic("callback failed"));
  });
  store.on_become_leader([&]() -> Result<void> {
    ran.push_back(3);
    return {};
  });
  // A refused switch runs nothing.
  auto refused = store.become_leader();
  // The kernel has not been drained yet, so the switch is refused and the callbacks stay
  // registered for the later attempt.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StoreError::Kind::BecomeLeader);
  EXPECT_TRUE(refused.error().to_error().has_cause());
  EXPECT_TRUE(ran.empty());

  const auto became = m().store_become_leader.get();
  const auto failed = m().store_become_leader_callback_failed.get();
  drain(*f.kernel);
  ASSERT_TRUE(store.become_leader());
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(m().store_become_leader.get() - became, 1u);
  EXPECT_EQ(m().store_become_leader_callback_failed.get() - failed, 1u);

  drain(*f.kernel);
  ASSERT_TRUE(store.become_leader());
  // The first promotion used up the callbacks, so a second one leaves the three recorded runs as
  // they are.
  EXPECT_EQ(ran.size(), 3u);
}

TEST(StoreRoles, DemotionIsCounted) {
  KernelFixture f;
  Store store(f.kernel);
  auto refused = store.become_follower();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StoreError::Kind::BecomeFollower);
  const auto became = m().store_become_follower.get();
  drain(*f.kernel);
  ASSERT_TRUE(store.become_follower());
  EXPECT_EQ(m().store_become_follower.get() - became, 1u);
  EXPECT_TRUE(f.kernel->lock()->role.is_follower());
}

TEST(StoreRoles, LeadTransactionRefusals) {
  struct Case {
    const char* name;
    bool follower, poison, close;
    const char* message;
  };
  // The rows with two conditions fix the order of the checks: closed is reported before poisoned,
  // and poisoned before the wrong role.
  const Case cases[] = {
      {"closed", false, true, true, "the store is in an invalid state Closed"},
      {"poisoned follower", true, true, false,
       "an earlier failure may have corrupted internal (in-memory) state; the store will need to "
       "be reopened to continue"},
      {"follower", true, false, false,
       "attempt to execute `replication_lead_transaction` operation on a non-leader node"},
  };
  for (const Case& c : cases) {
    KernelFixture f;
    if (c.follower) switch_role(*f.kernel, false);
    if (c.poison) {
      // The first file open inside the checkpoint fails with EIO, which poisons the kernel. The
      // fault ends with this block, so the begin below meets the poisoned state and not the fault
      // itself.
      platform::ScopedFault fault(platform::FaultOp::kOpen, 1, EIO);
      ASSERT_FALSE(f.kernel->lock()->metadata.checkpoint()) << c.name;
    }
    if (c.close) {
      ASSERT_TRUE(f.kernel->close()) << c.name;
    }
    auto tx = LeadTransaction::begin(*f.kernel);
    ASSERT_FALSE(tx) << c.name;
    EXPECT_EQ(tx.error().message(), c.message) << c.name;
  }
  KernelFixture f;
  const auto begun = m().replication_leader_begin.get();
  auto tx = LeadTransaction::begin(*f.kernel);
  ASSERT_TRUE(tx);
  EXPECT_EQ(m().replication_leader_begin.get() - begun, 1u);
  // The transaction is ended while its kernel is still alive; the fixture is declared first and so
  // is destroyed last.
  tx->complete();
}

}  // namespace
}  // namespace oskel::bytes
