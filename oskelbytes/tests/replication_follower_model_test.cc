/*
 * Drives a FollowerModel directly, with no store behind it, to pin down when it takes a leader's
 * snapshot. Each set_leader call raises the generation by one, and accept_snapshot wants both the
 * caller's generation and its leader to match the model's. An accepted snapshot sets the numbers
 * that later ones may not fall below, until reset_association opens a new generation. A stale
 * leader or number comes back as an error, while a different replication group panics.
 */
#include <gtest/gtest.h>

#include <optional>

#include "kernel_test_support.h"
#include "oskel/bytes/store/replication/follower/follower_model.h"

namespace oskel::bytes {
namespace {

using namespace kerneltest;

InstanceId node(u128 n) { return FileId::from_u128(n); }
const FileId kGroup = FileId::from_u128(500);

// A model in generation 4 following node 1.
FollowerModel following() {
  // The count starts at 0, so four calls give generation 4. The call without a leader counts too,
  // and the last call alone decides who is followed.
  FollowerModel m;
  m.set_leader(node(9));
  m.set_leader(node(8));
  m.set_leader(std::nullopt);
  m.set_leader(node(1));
  return m;
}

TEST(ReplicationFollowerModel, AcceptSnapshotRefusals) {
  struct Case {
    const char* name;
    bool leader_known;
    std::uint64_t generation;
    u128 leader;
    const char* message;  // null: accepted
  };
  const Case cases[] = {
      {"an older generation", true, 3, 1, "the leader has changed"},
      {"a newer generation", true, 5, 1, "the leader has changed"},
      {"another leader", true, 4, 2, "the leader has changed"},
      {"no leader known", false, 4, 1, "the leader is currently unknown"},
      {"the known leader", true, 4, 1, nullptr},
  };
  for (const Case& c : cases) {
    FollowerModel m = following();
    if (!c.leader_known) {
      // The leaderless model is also brought to generation 4, so the refusal can only come from
      // the missing leader and not from a generation mismatch.
      m = FollowerModel();
      for (int i = 0; i < 4; ++i) m.set_leader(std::nullopt);
    }
    ASSERT_EQ(m.generation(), 4u) << c.name;
    auto r = m.accept_snapshot(c.generation, kGroup, node(c.leader), 7, 7);
    if (c.message == nullptr) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(m.leader_state(), FollowerLeaderState::SnapshotApplied) << c.name;
      EXPECT_EQ(m.replication_group(), kGroup) << c.name;
      EXPECT_EQ(m.data_model(), 7u) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.message) << c.name;
      EXPECT_NE(m.leader_state(), FollowerLeaderState::SnapshotApplied) << c.name;
      EXPECT_FALSE(m.replication_group()) << c.name;
    }
  }
}

// Model numbers that go back come from the leader: the snapshot is refused, the program goes on.
TEST(ReplicationFollowerModel, SnapshotNumbersGoingBackAreRefused) {
  struct Case {
    std::uint64_t data, write;
    const char* message;  // null: accepted
  };
  // Each number is held against its own last value: after 7/7, 7/9 passes because the data model
  // may stand still while the write model advances. When both fall, as in 6/6, the data model is
  // the one reported.
  const Case cases[] = {
      {7, 7, nullptr},
      {8, 7, nullptr},
      {7, 9, nullptr},
      {6, 7, "attempt to replicate to a snapshot to a previous data model"},
      {7, 6, "attempt to replicate to a snapshot to a previous write model"},
      {6, 6, "attempt to replicate to a snapshot to a previous data model"},
  };
  for (const Case& c : cases) {
    FollowerModel m = following();
    ASSERT_TRUE(m.accept_snapshot(4, kGroup, node(1), 7, 7));
    auto r = m.accept_snapshot(4, kGroup, node(1), c.data, c.write);
    if (c.message == nullptr) {
      ASSERT_TRUE(r) << c.data << "/" << c.write;
      EXPECT_EQ(m.data_model(), c.data);
      EXPECT_EQ(m.write_model(), c.write);
    } else {
      ASSERT_FALSE(r) << c.data << "/" << c.write;
      EXPECT_EQ(r.error().kind(), KernelError::Kind::PreviousSnapshot);
      EXPECT_EQ(r.error().message(), c.message);
      // The applied numbers stay.
      EXPECT_EQ(m.data_model(), 7u);
      EXPECT_EQ(m.write_model(), 7u);
    }
  }
}

TEST(ReplicationFollowerModel, AnotherGroupStops) {
  // The group is fixed at construction, and the single set_leader call makes generation 1. The
  // snapshot therefore matches in leader and generation, and only its group, 2 against 1, is
  // wrong.
  FollowerModel m(FileId::from_u128(1));
  m.set_leader(node(1));
  EXPECT_EQ(panic_message([&] { (void)m.accept_snapshot(1, FileId::from_u128(2), node(1), 1, 1); }),
            "assertion `left == right` failed: attempt to replicate to a snapshot for a different "
            "replication group\n  left: 1\n right: 2");
}

TEST(ReplicationFollowerModel, ResetAssociationRefusesTheRestOfTheExchange) {
  FollowerModel m = following();
  ASSERT_TRUE(m.accept_snapshot(4, kGroup, node(1), 1, 1));
  m.reset_association();
  EXPECT_EQ(m.generation(), 5u);
  EXPECT_EQ(m.leader_state(), FollowerLeaderState::LeaderKnown);
  // The numbers 2/2 would be an advance over 1/1, so the refusal rests on generation 4 being
  // behind 5.
  auto r = m.accept_snapshot(4, kGroup, node(1), 2, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), KernelError::Kind::LeaderChanged);
  // A new exchange in the new generation is accepted, and may start over from any numbers.
  EXPECT_TRUE(m.accept_snapshot(5, kGroup, node(1), 0, 0));
  // Without a known leader there is nothing to reset.
  FollowerModel none;
  none.reset_association();
  EXPECT_EQ(none.generation(), 0u);
}

}  // namespace
}  // namespace oskel::bytes
