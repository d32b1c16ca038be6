// The store's role operations over their kernel operations: drain, follow, the cluster generation
// and the beginning of a follower's exchange.

#include <gtest/gtest.h>

#include "kernel_test_support.h"
#include "oskel/bytes/store/open/store_open.h"
#include "oskel/bytes/store/replication/follower/replication_follower.h"
#include "oskel/bytes/store/store.h"
#include "tick_store_test_support.h"

namespace oskel::bytes {
namespace {

// A failed open aborts the process, so the tests can use the returned store without checking it.
std::shared_ptr<Store> open_store(const std::filesystem::path& dir, std::uint8_t mode) {
  auto store = Store::open(dir / "s.oskel", mode, tickstore::tick_params());
  if (!store) std::abort();
  return std::move(*store);
}

TEST(StoreRoleOperations, DrainFollowAndRoles) {
  kerneltest::KernelDir dir;
  auto store = open_store(dir.path, kOpenClustered);
  EXPECT_TRUE(store->is_follower());
  // A clustered open gives a follower that accepts writes, and it stays writable until the drain
  // below.
  EXPECT_TRUE(store->is_writable());
  // Following a leader twice changes the association once.
  const InstanceId leader = FileId::from_u128(5);
  ASSERT_TRUE(store->follow(leader));
  // The lock is held by a temporary that dies at the end of this statement, so the next store call
  // does not meet a lock still held here.
  const std::uint64_t generation = store->kernel().lock()->role.follower()->generation();
  ASSERT_TRUE(store->follow(leader));
  EXPECT_EQ(store->kernel().lock()->role.follower()->generation(), generation);
  ASSERT_TRUE(store->follow(std::nullopt));
  EXPECT_EQ(store->kernel().lock()->role.follower()->generation(), generation + 1);
  ASSERT_TRUE(store->follow(std::nullopt));
  // Clearing a leader that is already clear still moves the generation, unlike repeating the same
  // leader: from g after the first follow, the two calls with nullopt give g + 1 and g + 2.
  EXPECT_EQ(store->kernel().lock()->role.follower()->generation(), generation + 2);

  ASSERT_TRUE(store->begin_drain());
  EXPECT_FALSE(store->is_writable());
  auto drained = store->try_complete_drain();
  ASSERT_TRUE(drained);
  // The outer result says that the call worked, the inner value that the drain is complete.
  EXPECT_TRUE(*drained);
  ASSERT_TRUE(store->begin_drain());  // a drained store stays drained
  // The switch of role comes after the drain and makes the store writable again.
  ASSERT_TRUE(store->become_leader());
  EXPECT_FALSE(store->is_follower());
  EXPECT_TRUE(store->is_writable());
  auto refused = store->follow(leader);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StoreError::Kind::Follow);
  // The kind names the store operation that failed; the reason from the role check is kept in the
  // cause.
  EXPECT_EQ(refused.error().cause()->message(),
            "attempt to execute operation on a non-follower node");
  auto not_follower = store->begin_replication_follower(leader);
  ASSERT_FALSE(not_follower);
  EXPECT_EQ(not_follower.error().kind(), StoreError::Kind::BeginTransaction);
  auto generation_now = store->cluster_generation();
  ASSERT_TRUE(generation_now);
  auto next = store->next_cluster_generation();
  ASSERT_TRUE(next);
  // The new generation is already stored when the call returns, so a plain read gives the same
  // value.
  EXPECT_EQ(store->cluster_generation().value(), *next);
  EXPECT_EQ(*next, *generation_now + 1);
}

TEST(StoreRoleOperations, AClosedStoreRefusesTheDrain) {
  kerneltest::KernelDir dir;
  auto store = open_store(dir.path, kOpenStandalone);
  ASSERT_TRUE(store->kernel().close());
  auto r = store->begin_drain();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StoreError::Kind::BeginDrain);
  EXPECT_EQ(store->cluster_generation().error().kind(), StoreError::Kind::BeginTransaction);
}

}  // namespace
}  // namespace oskel::bytes
