// Converting a replication manifest into the wire record the cluster protocol writes: the
// versioned form, parameter copies that keep borrowed texts borrowed, and operations in queue
// order whatever the ring's layout.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/bytes/store/replication/snapshot/replication_manifest.h"
#include "replication_record_test_support.h"

namespace oskel::bytes {
namespace {

using testing::fid;
using testing::make_buf;
using testing::make_columns;
using testing::make_index;
using testing::make_span;
using MO = ManifestOperation;

// One operation of every kind, in kind order.
std::vector<ManifestOperation> every_kind() {
  return {
      MO::CreateIngestBuf{make_buf(1), 150},
      MO::AppendIngestBuf{make_buf(2), ByteRange{10, 20}},
      MO::DeleteIngestBuf{make_buf(3)},
      MO::CreateStableSpan{make_span(4)},
      MO::ShrinkStableSpan{make_span(5), StableSpanLogicalRange{10, 50}},
      MO::DeleteStableSpan{make_span(6)},
      MO::CreateStableSpanIndexSet{make_index(7, 4)},
      MO::DeleteStableSpanIndexSet{make_index(8, 4)},
      MO::CreateColumnSpan{make_columns(9)},
      MO::ShrinkColumnSpan{make_columns(10), ColumnSpanLogicalRange{12, 18}},
      MO::DeleteColumnSpan{make_columns(11)},
  };
}

ReplicationManifest sample_manifest() {
  ReplicationManifest m;
  m.is_full_sync = true;
  m.from_snapshot = SnapshotNumber{3, 7};
  m.replication_group = ReplicationGroupId{make_u128(1, 2)};
  m.cluster_generation = 9;
  m.max_ingest_buf_ordering = 44;
  m.leader = fid(make_u128(5, 6));
  m.to_snapshot = SnapshotNumber{4, 1};
  return m;
}

TEST(ReplicationManifestWireTest, EmptyManifestGivesTwoEmptyListsAndTheVersion) {
  for (bool full : {false, true}) {
    ReplicationManifest m = sample_manifest();
    m.is_full_sync = full;
    m.from_snapshot.reset();
    const ReplicationManifestWire w = m.to_versioned_wire();
    EXPECT_EQ(w.version, std::optional<std::string>("2024.1"));
    EXPECT_TRUE(w.params.empty());
    EXPECT_TRUE(w.ops.empty());
    EXPECT_EQ(w.is_full_sync, full);
    EXPECT_FALSE(w.from_snapshot.has_value());
    EXPECT_EQ(w.replication_group, m.replication_group);
    EXPECT_EQ(w.cluster_generation, 9u);
    EXPECT_EQ(w.max_ingest_buf_ordering, 44u);
    EXPECT_EQ(w.leader, m.leader);
    EXPECT_EQ(w.to_snapshot, (SnapshotNumber{4, 1}));
    // The unversioned form has the same fields without the version.
    ReplicationManifestWire plain = m.to_wire();
    EXPECT_FALSE(plain.version.has_value());
    plain.version = w.version;
    EXPECT_EQ(plain, w);
  }
}

// The ring's layouts: not wrapped, front at the last slot, wrapped in the middle, and grown
// after wrapping. Every layout comes out in queue order with every kind and field unchanged.
TEST(ReplicationManifestWireTest, OperationsComeOutInQueueOrderWhateverTheRingLayout) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::size_t popped_first;  // pushed then popped before the queued ones, to move the front
    std::size_t queued;
    std::size_t expected_front;
  };
  const std::vector<Case> cases = {
      {"not wrapped", 11, 0, 11, 0},
      {"front at the last slot", 4, 3, 4, 3},
      {"wrapped in the middle", 8, 5, 6, 5},
      {"empty after pops", 4, 3, 0, 3},
  };
  const std::vector<ManifestOperation> ops = every_kind();
  for (const Case& c : cases) {
    ReplicationManifest m = sample_manifest();
    m.ops = ManifestOperationQueue(c.capacity);
    for (std::size_t i = 0; i < c.popped_first; ++i)
      m.ops.push_back(MO::DeleteIngestBuf{make_buf(99)});
    for (std::size_t i = 0; i < c.popped_first; ++i) ASSERT_TRUE(m.ops.pop_front().has_value());
    std::vector<ManifestOperation> expected;
    for (std::size_t i = 0; i < c.queued; ++i) {
      m.ops.push_back(ops[i % ops.size()]);
      expected.push_back(ops[i % ops.size()]);
    }
    ASSERT_EQ(m.ops.capacity(), c.capacity) << c.name;
    ASSERT_EQ(m.ops.front_index(), c.expected_front) << c.name;
    const auto [first, second] = m.ops.as_slices();
    EXPECT_EQ(first.size() + second.size(), c.queued) << c.name;

    const ReplicationManifestWire w = m.to_versioned_wire();
    EXPECT_EQ(w.ops, expected) << c.name;
    EXPECT_EQ(w.ops.capacity(), c.queued) << c.name;
    for (std::size_t i = 0; i < w.ops.size(); ++i) {
      EXPECT_EQ(w.ops[i].value.index(), expected[i].value.index()) << c.name << " " << i;
    }
  }
  // Growing a wrapped queue unwraps it: the front moves to slot 0, the order stays.
  ManifestOperationQueue q(4);
  for (int i = 0; i < 3; ++i) q.push_back(ops[static_cast<std::size_t>(i)]);
  ASSERT_TRUE(q.pop_front().has_value());
  ASSERT_TRUE(q.pop_front().has_value());
  for (std::size_t i = 3; i < 8; ++i) q.push_back(ops[i]);
  EXPECT_EQ(q.capacity(), 8u);
  EXPECT_EQ(q.front_index(), 0u);
  EXPECT_EQ(copy_manifest_ops(q),
            (std::vector<ManifestOperation>(ops.begin() + 2, ops.begin() + 8)));
}

TEST(ReplicationManifestWireTest, BorrowedTextsStayBorrowedOwnedOnesAreCopied) {
  static constexpr std::string_view kName = "coalesce_interval";
  ReplicationManifest m = sample_manifest();
  m.params.push_back({ManifestText::borrowed(kName), ManifestText::owned("900")});
  m.params.push_back({ManifestText::owned("a name longer than any small-string buffer"),
                      ManifestText::borrowed("on")});
  m.params.push_back({ManifestText::owned(""), ManifestText::owned("")});

  const ReplicationManifestWire w = m.to_versioned_wire();
  ASSERT_EQ(w.params.size(), 3u);
  EXPECT_EQ(w.params, m.params);
  for (std::size_t i = 0; i < w.params.size(); ++i) {
    for (auto [from, to] : {std::pair{&m.params[i].name, &w.params[i].name},
                            std::pair{&m.params[i].value, &w.params[i].value}}) {
      EXPECT_EQ(to->is_borrowed(), from->is_borrowed()) << i;
      if (from->is_borrowed()) {
        EXPECT_EQ(to->view().data(), from->view().data()) << i;
      } else if (!from->view().empty()) {
        EXPECT_NE(to->view().data(), from->view().data()) << i;
      }
    }
  }
  EXPECT_EQ(w.params[0].name.view().data(), kName.data());
}

TEST(ReplicationManifestWireTest, ConvertingTwiceGivesEqualRecordsAndLeavesTheManifest) {
  ReplicationManifest m = sample_manifest();
  m.params.push_back({ManifestText::borrowed("p"), ManifestText::owned("v")});
  m.ops = ManifestOperationQueue(3);
  for (const auto& op : every_kind()) m.ops.push_back(op);
  const std::vector<ManifestOperation> before = copy_manifest_ops(m.ops);
  const std::size_t front = m.ops.front_index();

  const ReplicationManifestWire a = m.to_versioned_wire();
  const ReplicationManifestWire b = m.to_versioned_wire();
  EXPECT_EQ(a, b);
  EXPECT_EQ(copy_manifest_ops(m.ops), before);
  EXPECT_EQ(m.ops.front_index(), front);
  EXPECT_EQ(m.params.size(), 1u);
  EXPECT_EQ(m.params[0].value.view(), "v");
}

}  // namespace
}  // namespace oskel::bytes
