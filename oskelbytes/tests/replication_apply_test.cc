#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "kernel_test_support.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/replication/leader/lead_transaction.h"
#include "oskel/bytes/store/replication/follower/follow_transaction.h"
#include "oskel/bytes/store/store.h"
#include "oskel/bytes/store/store_metrics.h"

namespace oskel::bytes {
namespace {

using namespace kerneltest;
using Record = AppliedReplicationRecord;

InstanceId node(u128 n) { return FileId::from_u128(n); }
const FileId kGroupA = FileId::from_u128(0xA);
const FileId kGroupB = FileId::from_u128(0xB);

StoreMetrics& m() { return StoreMetrics::get(); }

Record create_span(u128 id, Schema schema, u128 start, u128 end) {
  Record r;
  r.action = Record::Action::Create;
  r.schema = schema;
  r.file = Record::StableSpan{span(id, start, end), {}};
  return r;
}

Record create_column_span(u128 id, Schema schema) {
  ColumnSpanModel c;
  c.file_id = FileId::from_u128(id);
  c.path = "c.cols";
  c.logical_range = {0, 10};
  c.physical_range = {0, 10};
  c.file_size = 1;
  Record r;
  r.action = Record::Action::Create;
  r.schema = schema;
  r.file = Record::ColumnSpan{c, {}};
  return r;
}

Record create_buf(u128 id, Schema schema, std::uint64_t length) {
  Record r;
  r.action = Record::Action::Create;
  r.schema = schema;
  r.file = Record::IngestBuf{buf(id, schema == Schema::Docs ? Schema::Stream : schema, 100, 110),
                             IngestBufWriteState{IngestBufCommit(length), nullptr}, std::nullopt};
  return r;
}

FollowManifest manifest(const FileId& group, u128 leader, std::uint64_t data, std::uint64_t write) {
  FollowManifest mf;
  mf.replication_group = group;
  mf.cluster_generation = 3;
  mf.max_ingest_buf_ordering = 12;
  mf.leader = node(leader);
  mf.data_model = data;
  mf.write_model = write;
  return mf;
}

// A follower of leader 1 (generation 1) over a store without a replication group.
struct Follower {
  KernelFixture f;
  Follower() {
    switch_role(*f.kernel, false);
    if (!f.kernel->follow(node(1))) std::abort();
  }
  // Commits one follow transaction with the manifest and records.
  Result<void, ReplicationFollowerError> apply(FollowManifest mf, std::vector<Record> records) {
    auto tx = f.kernel->begin_follow();
    if (!tx) std::abort();
    tx->set_manifest(std::move(mf));
    for (auto& r : records) tx->applied().push_back(std::move(r));
    return tx->commit();
  }
  FollowerModel follower() { return *f.kernel->lock()->role.follower(); }
  KernelModel model() {
    auto r = f.kernel->read();
    KernelModel copy = r->model();
    r->complete();
    return copy;
  }
};

std::vector<Record> records(auto&&... r) {
  std::vector<Record> v;
  (v.push_back(std::move(r)), ...);
  return v;
}

TEST(ReplicationApply, SnapshotAppliesAndStoresTheLeadersGroup) {
  Follower fo;
  const auto commits = m().replication_follower_commit.get();
  auto r = fo.apply(manifest(kGroupA, 1, 7, 8), records(create_span(10, Schema::Stream, 0, 100),
                                                        create_buf(20, Schema::Series, 55),
                                                        create_column_span(30, Schema::Series)));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(m().replication_follower_commit.get() - commits, 1u);
  KernelModel model = fo.model();
  EXPECT_TRUE(model.stream.stable_span_by_id(FileId::from_u128(10)));
  EXPECT_TRUE(model.series.series_buf_by_id(FileId::from_u128(20)));
  EXPECT_TRUE(model.series.column_span_by_id(FileId::from_u128(30)));
  FollowerModel follower = fo.follower();
  EXPECT_EQ(follower.leader_state(), FollowerLeaderState::SnapshotApplied);
  EXPECT_EQ(follower.data_model(), 7u);
  EXPECT_EQ(follower.write_model(), 8u);
  EXPECT_EQ(follower.replication_group(), kGroupA);
  {
    auto locked = fo.f.kernel->lock();
    EXPECT_EQ(locked->metadata.read_replication_group(), kGroupA);
    EXPECT_EQ(locked->metadata.read_cluster_generation(), 3u);
    EXPECT_EQ(locked->metadata.read_max_buf_ordering(), 12u);
  }
  // The next snapshot deletes the buffer and shrinks the span.
  Record del;
  del.action = Record::Action::Delete;
  del.schema = Schema::Series;
  del.file = Record::IngestBuf{*model.series.series_buf_by_id(FileId::from_u128(20)), std::nullopt,
                               std::nullopt};
  Record shrink;
  shrink.action = Record::Action::Shrink;
  shrink.schema = Schema::Stream;
  shrink.file =
      Record::StableSpan{*model.stream.stable_span_by_id(FileId::from_u128(10)), {40, 100}};
  ASSERT_TRUE(fo.apply(manifest(kGroupA, 1, 8, 8), records(std::move(del), std::move(shrink))));
  model = fo.model();
  EXPECT_FALSE(model.series.series_buf_by_id(FileId::from_u128(20)));
  EXPECT_EQ(model.stream.stable_span_by_id(FileId::from_u128(10))->logical_range,
            (StableSpanLogicalRange{40, 100}));
  EXPECT_EQ(fo.follower().data_model(), 8u);
}

// A buffer the replication created is published in the live set once the snapshot applies.
TEST(ReplicationApply, CreatedBuffersArePublished) {
  Follower fo;
  Record r = create_buf(20, Schema::Stream, 0);
  auto& b = std::get<Record::IngestBuf>(r.file);
  b.model.path = fo.f.dir.path / "replicated.tick";
  auto opened = IngestBuf::create(b.model.path, FileMetaValues{});
  ASSERT_TRUE(opened);
  b.opened.emplace(std::move(*opened));
  const IngestBufModel model = b.model;
  ASSERT_TRUE(fo.apply(manifest(kGroupA, 1, 1, 1), records(std::move(r))));
  EXPECT_TRUE(fo.model().stream.ingest_buf_by_id(model.file_id));
  auto g = fo.f.live_set->lock_ingest();
  EXPECT_TRUE(fo.f.live_set->get_ingest_buf(g, QuarantineKey::from_ingest_buf(model)));
}

TEST(ReplicationApply, SchemaRefusalsApplyNothing) {
  struct Case {
    Record record;
    const char* message;
  };
  Case cases[] = {
      {create_span(10, Schema::Series, 0, 100), "the series schema is not valid for stable spans"},
      {create_span(10, Schema::Docs, 0, 100), "the docs schema is not valid for stable spans"},
      {create_column_span(30, Schema::Stream), "the stream schema is not valid for column spans"},
      {create_buf(20, Schema::Docs, 5), "the docs schema is not valid for ingest buffers"},
  };
  for (Case& c : cases) {
    Follower fo;
    // A valid record before the refused one is not applied either.
    auto r = fo.apply(manifest(kGroupA, 1, 1, 1),
                      records(create_span(11, Schema::Stream, 200, 300), std::move(c.record)));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), ReplicationFollowerError::Kind::ApplySnapshot);
    ASSERT_TRUE(r.error().to_error().has_cause());
    EXPECT_EQ(r.error().to_error().cause().message(), c.message);
    EXPECT_FALSE(fo.model().stream.stable_span_by_id(FileId::from_u128(11))) << c.message;
    EXPECT_EQ(fo.follower().leader_state(), FollowerLeaderState::LeaderKnown) << c.message;
    EXPECT_FALSE(fo.f.kernel->lock()->metadata.read_replication_group()) << c.message;
  }
}

// Another group's snapshot is refused, and so is the rest of that exchange.
TEST(ReplicationApply, AnotherGroupEndsTheExchange) {
  Follower fo;
  ASSERT_TRUE(fo.apply(manifest(kGroupA, 1, 1, 1), {}));
  auto refused =
      fo.apply(manifest(kGroupB, 1, 2, 2), records(create_span(10, Schema::Stream, 0, 100)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_error().cause().message(),
            "attempt to commit a snapshot for a different replication group; remove the storage "
            "folder to continue");
  EXPECT_FALSE(fo.model().stream.stable_span_by_id(FileId::from_u128(10)));
  EXPECT_EQ(fo.follower().generation(), 2u);
  EXPECT_EQ(fo.f.kernel->lock()->metadata.read_replication_group(), kGroupA);
  // A later snapshot of the same exchange (begun in generation 1) is refused.
  auto tx = fo.f.kernel->begin_follow();
  ASSERT_TRUE(tx);
  auto rest = fo.f.kernel->apply_replication(1, kGroupA, 3, 12, node(1), 3, 3, {});
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().message(), "the leader has changed");
  // A new exchange in the new generation goes through.
  tx->set_manifest(manifest(kGroupA, 1, 3, 3));
  EXPECT_TRUE(tx->commit());
}

// A leader's snapshot numbers going back come from the peer: refused before anything applies.
TEST(ReplicationApply, SnapshotFromThePastIsRefused) {
  Follower fo;
  ASSERT_TRUE(fo.apply(manifest(kGroupA, 1, 7, 7), {}));
  ASSERT_TRUE(fo.apply(manifest(kGroupA, 1, 7, 7), {}));
  auto r = fo.apply(manifest(kGroupA, 1, 6, 7), records(create_span(10, Schema::Stream, 0, 100)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_error().cause().message(),
            "attempt to replicate to a snapshot to a previous data model");
  EXPECT_FALSE(fo.model().stream.stable_span_by_id(FileId::from_u128(10)));
  // The exchange ends: the association starts again one generation up.
  EXPECT_EQ(fo.follower().leader_state(), FollowerLeaderState::LeaderKnown);
  EXPECT_EQ(fo.follower().generation(), 2u);
}

// Parameters from the leader skip the change rules, but an interval of 0 is refused.
TEST(ReplicationApply, ParametersFromTheLeader) {
  Follower fo;
  FollowManifest mf = manifest(kGroupA, 1, 1, 1);
  mf.params = {{"coalesce_gen0_dormant_secs", ParamValue{std::string("77")}}};
  ASSERT_TRUE(fo.apply(mf, {}));
  {
    auto read = fo.f.kernel->read();
    EXPECT_EQ(read->params().coalesce_gen0_dormant_secs, 77u);
    read->complete();
  }
  // An interval of 0 is refused by name (a parameters record cannot hold one).
  mf = manifest(kGroupA, 1, 2, 2);
  mf.params = {{"tick_interval", ParamValue{std::string("0")}}};
  auto zero = fo.apply(mf, {});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), ReplicationFollowerError::Kind::SetParam);
  auto read = fo.f.kernel->read();
  EXPECT_EQ(read->params().coalesce_gen0_dormant_secs, 77u);
  EXPECT_NE(read->params().tick_interval, 0u);
  read->complete();

  mf.params = {{"no_such_param", ParamValue{std::string("1")}}};
  auto unknown = fo.apply(mf, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ReplicationFollowerError::Kind::SetParam);
}

TEST(ReplicationApply, CommitOnceAndOnlyWhenComplete) {
  Follower fo;
  {
    auto tx = fo.f.kernel->begin_follow();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->commit());  // no manifest: both transactions end
    auto again = tx->commit();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "the replication write transaction is already complete");
  }
  auto tx = fo.f.kernel->begin_follow();
  ASSERT_TRUE(tx);
  tx->set_manifest(manifest(kGroupA, 1, 1, 1));
  tx->pending_operations() = 1;
  auto r = tx->commit();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the replication operation hasn't been fully applied");
}

TEST(ReplicationApply, LeaderRefusesReplicatedSets) {
  KernelFixture f;
  auto r = f.kernel->apply_replication(0, kGroupA, 1, 1, node(1), 1, 1, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), KernelError::Kind::NotFollower);
}

TEST(ReplicationApply, NextClusterGeneration) {
  KernelFixture f;
  ASSERT_TRUE(put_metadata_u64(f.kernel->lock()->metadata, "store-clustergen", 41));
  Store store(f.kernel);
  auto g = store.next_cluster_generation();
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, 42u);
  EXPECT_EQ(get_metadata_u64(f.kernel->lock()->metadata, "store-clustergen"), 42u);
  ASSERT_TRUE(put_metadata_u64(f.kernel->lock()->metadata, "store-clustergen", ~std::uint64_t{0}));
  EXPECT_EQ(panic_message([&] { (void)store.next_cluster_generation(); }),
            "attempt to wrap cluster generation");
  switch_role(*f.kernel, false);
  auto refused = store.next_cluster_generation();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StoreError::Kind::BeginTransaction);
}

}  // namespace
}  // namespace oskel::bytes
