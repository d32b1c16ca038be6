// The follower's plan checks and its apply of single operations: chunks, refusals of what the
// leader sends wrongly, and the checkpoint it records complete files in.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ingest_buf_test_support.h"
#include "kernel_test_support.h"
#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/bytes/persistent/key_value_store/reader.h"
#include "oskel/bytes/store/open/store_open.h"
#include "oskel/bytes/store/replication/follower/replication_follower.h"
#include "oskel/bytes/store/store.h"
#include "oskel/bytes/store/store_metrics.h"
#include "tick_store_test_support.h"

namespace oskel::bytes {
namespace {

namespace fs = std::filesystem;
using MO = ManifestOperation;
using FK = ReplicationFollowerError::Kind;

const InstanceId kLeader = FileId::from_u128(77);

struct Follower {
  kerneltest::KernelDir dir;
  std::shared_ptr<Store> store;

  Follower() {
    auto s = Store::open(dir.path / "s.oskel", kOpenClustered, tickstore::tick_params());
    if (!s) std::abort();
    store = std::move(*s);
    EXPECT_TRUE(store->follow(kLeader));
  }

  ReplicationFollower begin() {
    auto f = store->begin_replication_follower(kLeader);
    if (!f) {
      ADD_FAILURE() << f.error().to_error().full_message();
      std::abort();
    }
    return std::move(*f);
  }
};

StableSpanSnapshot span(u128 id, std::uint64_t size) {
  StableSpanSnapshot s;
  s.file_id = FileId::from_u128(id);
  s.file_size = size;
  s.physical_range = {make_u128(10, 0), make_u128(20, 0)};
  s.logical_range = {make_u128(10, 0), make_u128(20, 0)};
  s.physical_count = 3;
  s.schema = Schema::Stream;
  return s;
}

ReplicationManifest manifest_of(std::vector<ManifestOperation> ops, bool full) {
  ReplicationManifest m;
  m.is_full_sync = full;
  m.leader = kLeader;
  m.replication_group = ReplicationGroupId{3};
  m.to_snapshot = {1, 1};
  m.ops = ManifestOperationQueue(ops.size());
  for (auto& op : ops) m.ops.push_back(std::move(op));
  return m;
}

ReplicationOperation write(Kind kind, std::uint64_t src_len, std::uint64_t start,
                           std::uint64_t end) {
  return {std::move(kind), Action::Write{src_len, ByteRange{start, end}}};
}

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 13);
  return out;
}

ApplyOutcome need(std::uint64_t from, std::uint64_t src_len, std::uint64_t written) {
  return {ApplyOutcome::NeedsPayload{PayloadBound::included(from), PayloadBound::excluded(src_len),
                                     written}};
}

TEST(ReplicationFollowerApply, PlanChecks) {
  Follower f;
  {
    ReplicationFollower r = f.begin();
    auto none = r.apply(write(Kind::StableSpan{span(9, 1)}, 1, 0, 1), bytes(1));
    EXPECT_EQ(none.error().message(), "a manifest must be set before operations can be applied");
    // A follower that applied nothing takes only a manifest without `from_snapshot`.
    ReplicationManifest from = manifest_of({}, false);
    from.from_snapshot = SnapshotNumber{1, 1};
    EXPECT_EQ(r.plan(std::move(from)).error().kind(), FK::RequiredFullSyncManifest);
    // Another leader's manifest needs a full sync.
    ReplicationManifest other = manifest_of({}, false);
    other.leader = FileId::from_u128(78);
    EXPECT_EQ(r.plan(std::move(other)).error().kind(), FK::RequiredFullSyncManifest);
    ASSERT_TRUE(r.plan(manifest_of({}, false)));
    EXPECT_EQ(r.plan(manifest_of({}, false)).error().kind(), FK::InProgress);
    EXPECT_TRUE(r.has_plan());
    ASSERT_TRUE(r.finish());
  }
  // An incremental plan leaves no checkpoint behind.
  EXPECT_FALSE(fs::exists(f.store->kernel().files().checkpoint_path()));
  // A follower of nobody: ApplySnapshot around NoLeader; a leader: NotFollower at begin.
  ASSERT_TRUE(f.store->follow(std::nullopt));
  auto nobody = f.store->begin_replication_follower(kLeader);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().cause()->message(), "the leader is currently unknown");
  ASSERT_TRUE(f.store->follow(FileId::from_u128(78)));
  auto changed = f.store->begin_replication_follower(kLeader);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().cause()->message(), "the leader has changed");
}

TEST(ReplicationFollowerApply, AStableSpanInThreeChunks) {
  Follower f;
  ReplicationFollower r = f.begin();
  const StableSpanSnapshot s = span(9, 10000);
  auto planned = r.plan(manifest_of({MO::CreateStableSpan{s}}, true));
  ASSERT_TRUE(planned) << planned.error().message();
  const std::vector<std::uint8_t> all = bytes(10000);
  auto piece = [&](std::uint64_t a, std::uint64_t b) {
    return std::vector<std::uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(a),
                                     all.begin() + static_cast<std::ptrdiff_t>(b));
  };
  // A first chunk that does not start at 0 asks for the whole file and creates nothing.
  EXPECT_EQ(r.apply(write(Kind::StableSpan{s}, 10000, 1000, 2000), piece(1000, 2000)).value(),
            need(0, 10000, 0));
  EXPECT_EQ(r.apply(write(Kind::StableSpan{s}, 10000, 0, 4096), piece(0, 4096)).value(),
            need(4096, 10000, 4096));
  // After that answer, only a chunk from 4096 is taken.
  auto no_chunk = r.apply({Kind::StableSpan{s}, Action::Delete{}}, {});
  EXPECT_EQ(no_chunk.error().message(),
            "received an invalid operation: expected a chunk starting from 4096, but received an "
            "operation with no chunk payload");
  auto from_zero = r.apply(write(Kind::StableSpan{s}, 10000, 0, 4096), piece(0, 4096));
  EXPECT_EQ(from_zero.error().message(),
            "received an invalid operation: expected a chunk starting from 4096, but received one "
            "starting from 0");
  // Bytes that do not fill the chunk, or a chunk past the source, land nowhere.
  EXPECT_EQ(
      r.apply(write(Kind::StableSpan{s}, 10000, 4096, 8192), piece(4096, 5000)).error().kind(),
      FK::InvalidOperation);
  EXPECT_EQ(r.apply(write(Kind::StableSpan{s}, 8000, 4096, 8192), piece(4096, 8192)).error().kind(),
            FK::InvalidOperation);
  // Another file than the front's.
  auto other = r.apply(write(Kind::IngestBuf{IngestBufSnapshot{}}, 1, 4096, 4097), bytes(1));
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message().find("expected a replication operation for StableSpan("),
            std::string::npos)
      << other.error().message();
  EXPECT_NE(other.error().message().find("but got one for IngestBuf("), std::string::npos);
  EXPECT_EQ(r.apply(write(Kind::StableSpan{s}, 10000, 4096, 8192), piece(4096, 8192)).value(),
            need(8192, 10000, 4096));
  EXPECT_TRUE(
      r.apply(write(Kind::StableSpan{s}, 10000, 8192, 10000), piece(8192, 10000))->applied());
  auto after = r.apply(write(Kind::StableSpan{s}, 10000, 0, 1), piece(0, 1));
  EXPECT_EQ(after.error().message(), "the replication write transaction is already complete");

  // The span is complete on disk, under its final name, and the checkpoint names it once the
  // files fetched so far are made durable together.
  ASSERT_TRUE(r.make_fetched_durable());
  const FollowerPlan* plan = r.plan_state();
  ASSERT_EQ(plan->staging.stable_spans.size(), 1u);
  const fs::path path = plan->staging.stable_spans[0].path;
  EXPECT_EQ(fs::file_size(path), 10000u);
  EXPECT_EQ(plan->staging.checkpoint->lookup(s.file_id), path.string());
  for (const auto& e : fs::directory_iterator(f.dir.path)) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
  ASSERT_TRUE(r.finish());
  auto view = f.store->kernel().read();
  EXPECT_TRUE(view->model().stream.stable_span_by_id(s.file_id));
}

TEST(ReplicationFollowerApply, RefusalsOfTheLeadersOperations) {
  Follower f;
  ReplicationFollower r = f.begin();
  IngestBufSnapshot b;
  b.file_id = FileId::from_u128(4);
  b.tick = {make_u128(5, 0), make_u128(1000, 0)};
  IndexSetSnapshot x;
  x.file_id = FileId::from_u128(6);
  x.source = IndexSetSource::stable_span(span(5, 10));
  const StableSpanSnapshot absent = span(11, 10);
  ASSERT_TRUE(r.plan(manifest_of({MO::DeleteStableSpan{absent}, MO::CreateIngestBuf{b, 0},
                                  MO::CreateStableSpanIndexSet{x}, MO::CreateIngestBuf{b, 0}},
                                 false)));
  // A delete of a span the follower never had is applied with nothing recorded.
  const std::uint64_t deletes = StoreMetrics::get().replication_apply_stable_span_delete.get();
  EXPECT_TRUE(r.apply({Kind::StableSpan{absent}, Action::Delete{}}, {})->applied());
  EXPECT_EQ(StoreMetrics::get().replication_apply_stable_span_delete.get(), deletes + 1);
  EXPECT_TRUE(r.plan_state()->changes.empty());
  // A metadata update of an ingest buffer is not supported.
  auto update = r.apply({Kind::IngestBuf{b}, Action::UpdateMetadata{Kind::IngestBuf{b}}}, {});
  ASSERT_FALSE(update);
  EXPECT_NE(update.error().message().find("metadata update from IngestBuf("), std::string::npos);
  // An empty source makes an empty buffer at once, named after the upper half of its start.
  EXPECT_TRUE(r.apply(write(Kind::IngestBuf{b}, 0, 0, 0), {})->applied());
  ASSERT_EQ(r.plan_state()->changes.size(), 1u);
  // An index set whose span is neither local nor fetched.
  auto missing = r.apply(write(Kind::StableSpanIndexSet{x}, 10, 0, 10), bytes(10));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "required stable span 5 is missing");
}

// The buffer the leader sends in the tests of fetched buffers.
IngestBufSnapshot fetched_buffer() {
  IngestBufSnapshot b;
  b.file_id = FileId::from_u128(4);
  b.tick = {make_u128(5, 0), make_u128(1000, 0)};
  return b;
}

// A buffer of one committed block of one record.
testing::Bytes one_block_buffer() {
  testing::Bytes out;
  testing::put_ident(out, FileIdentifier::value(FileIdentifierKind::IngestBuf));
  testing::put_record(out, 3, "abc");
  out.push_back(0xCC);
  return out;
}

// A fetched buffer becomes one only when its bytes are whole blocks, whether the leader sent it in
// one chunk (scanned as it arrived) or in several (scanned in the file).
TEST(ReplicationFollowerApply, AFetchedBufferHoldsOnlyWholeBlocks) {
  const testing::Bytes sound = one_block_buffer();
  testing::Bytes torn = sound;
  testing::put_record(torn, 4, "de");
  testing::Bytes foreign = sound;
  foreign[0] ^= 0xFF;
  struct Case {
    const char* name;
    const testing::Bytes& bytes;
    std::uint64_t split;  // where the second chunk begins; 0: one chunk
    const char* refusal;  // empty: the buffer is created
  };
  const std::string torn_refusal = "holds " + std::to_string(sound.size()) +
                                   " committed bytes of the " + std::to_string(torn.size()) +
                                   " sent";
  const Case cases[] = {
      {"sound, one chunk", sound, 0, ""},
      {"sound, two chunks", sound, 10, ""},
      {"torn, one chunk", torn, 0, torn_refusal.c_str()},
      {"torn, two chunks", torn, 10, torn_refusal.c_str()},
      {"foreign header, one chunk", foreign, 0, "error creating an ingest buffer"},
      {"foreign header, two chunks", foreign, 10, "error creating an ingest buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Follower f;
    ReplicationFollower r = f.begin();
    const IngestBufSnapshot b = fetched_buffer();
    const std::uint64_t n = c.bytes.size();
    ASSERT_TRUE(r.plan(manifest_of({MO::CreateIngestBuf{b, n}}, false)));
    const std::span<const std::uint8_t> all(c.bytes);
    if (c.split != 0) {
      auto first = r.apply(write(Kind::IngestBuf{b}, n, 0, c.split), all.first(c.split));
      ASSERT_TRUE(first);
      EXPECT_EQ(*first, need(c.split, n, c.split));
    }
    auto last = r.apply(write(Kind::IngestBuf{b}, n, c.split, n), all.subspan(c.split));
    if (std::string(c.refusal).empty()) {
      ASSERT_TRUE(last) << last.error().to_error().full_message();
      EXPECT_TRUE(last->applied());
      ASSERT_EQ(r.plan_state()->changes.size(), 1u);
      const auto& created =
          std::get<AppliedReplicationRecord::IngestBuf>(r.plan_state()->changes[0].file);
      ASSERT_TRUE(created.opened);
      EXPECT_EQ(created.opened->shared->committed_length(), n);
    } else {
      ASSERT_FALSE(last);
      EXPECT_NE(last.error().to_error().full_message().find(c.refusal), std::string::npos)
          << last.error().to_error().full_message();
      EXPECT_TRUE(r.plan_state()->changes.empty());
    }
  }
}

// The buffer a fetched copy becomes writes its next block after the copied bytes, and the copy
// keeps no temporary file, whether it came in one chunk (kept open from its writing) or in two
// (opened again once complete).
TEST(ReplicationFollowerApply, AFetchedBufferTakesItsNextBlockAtItsEnd) {
  const testing::Bytes sound = one_block_buffer();
  testing::Bytes expected = sound;
  testing::put_record(expected, 9, "later");
  expected.push_back(0xCC);
  for (const std::uint64_t split : {std::uint64_t{0}, std::uint64_t{10}}) {
    SCOPED_TRACE(split);
    Follower f;
    ReplicationFollower r = f.begin();
    const IngestBufSnapshot b = fetched_buffer();
    const std::uint64_t n = sound.size();
    ASSERT_TRUE(r.plan(manifest_of({MO::CreateIngestBuf{b, n}}, false)));
    const std::span<const std::uint8_t> all(sound);
    if (split != 0) {
      ASSERT_TRUE(r.apply(write(Kind::IngestBuf{b}, n, 0, split), all.first(split)));
    }
    auto last = r.apply(write(Kind::IngestBuf{b}, n, split, n), all.subspan(split));
    ASSERT_TRUE(last) << last.error().to_error().full_message();
    ASSERT_EQ(r.plan_state()->changes.size(), 1u);
    const auto& created =
        std::get<AppliedReplicationRecord::IngestBuf>(r.plan_state()->changes[0].file);
    ASSERT_TRUE(created.opened);
    const IngestBuf& buf = *created.opened;
    testing::write_block(buf, {{9, "later"}});
    EXPECT_EQ(testing::file_bytes(buf.shared->path()), expected);
    EXPECT_EQ(buf.shared->committed_length(), expected.size());
    for (const auto& e : fs::directory_iterator(f.dir.path)) {
      EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    }
  }
}

// The operations whose apply can take a buffer written ahead: an ingest buffer's bytes, all of
// them in one chunk.
TEST(ReplicationFollowerApply, WhichWritesTakeABufferWrittenAhead) {
  IngestBufSnapshot b;
  b.file_id = FileId::from_u128(4);
  const struct {
    const char* name;
    ReplicationOperation op;
    bool whole;
  } cases[] = {
      {"a buffer in one chunk", write(Kind::IngestBuf{b}, 20, 0, 20), true},
      {"a buffer's first chunk", write(Kind::IngestBuf{b}, 20, 0, 10), false},
      {"a buffer's last chunk", write(Kind::IngestBuf{b}, 20, 10, 20), false},
      {"an empty buffer", write(Kind::IngestBuf{b}, 0, 0, 0), false},
      {"a stable span in one chunk", write(Kind::StableSpan{span(5, 20)}, 20, 0, 20), false},
      {"a removal", {Kind::IngestBuf{b}, Action::Delete{}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplicationFollower::writes_buffer_whole(c.op), c.whole) << c.name;
  }
}

// A buffer sent in one chunk and written ahead into a file without a name becomes the store's
// buffer as it is, without being written again; a buffer that comes in pieces drops what was
// written ahead and is copied from its chunks.
TEST(ReplicationFollowerApply, ABufferWrittenAheadIsTakenAsItIs) {
  const testing::Bytes sent = one_block_buffer();
  testing::Bytes ahead;  // the same layout with other record bytes, to tell the two apart
  testing::put_ident(ahead, FileIdentifier::value(FileIdentifierKind::IngestBuf));
  testing::put_record(ahead, 3, "xyz");
  ahead.push_back(0xCC);
  ASSERT_EQ(ahead.size(), sent.size());
  for (const std::uint64_t split : {std::uint64_t{0}, std::uint64_t{10}}) {
    SCOPED_TRACE(split);
    Follower f;
    ReplicationFollower r = f.begin();
    const IngestBufSnapshot b = fetched_buffer();
    const std::uint64_t n = sent.size();
    ASSERT_TRUE(r.plan(manifest_of({MO::CreateIngestBuf{b, n}}, false)));
    auto written = ReplicationFollower::write_unnamed(r.directory(), ahead);
    ASSERT_TRUE(written) << written.error().full_message();
    ASSERT_TRUE(*written) << "the file system offers no unnamed files";
    const std::span<const std::uint8_t> all(sent);
    if (split != 0) {
      auto first =
          r.apply(write(Kind::IngestBuf{b}, n, 0, split), all.first(split), std::move(**written));
      ASSERT_TRUE(first) << first.error().to_error().full_message();
      EXPECT_EQ(*first, need(split, n, split));
    }
    auto last = split == 0 ? r.apply(write(Kind::IngestBuf{b}, n, 0, n), all, std::move(**written))
                           : r.apply(write(Kind::IngestBuf{b}, n, split, n), all.subspan(split));
    ASSERT_TRUE(last) << last.error().to_error().full_message();
    ASSERT_EQ(r.plan_state()->changes.size(), 1u);
    const auto& created =
        std::get<AppliedReplicationRecord::IngestBuf>(r.plan_state()->changes[0].file);
    ASSERT_TRUE(created.opened);
    EXPECT_EQ(testing::file_bytes(created.opened->shared->path()), split == 0 ? ahead : sent);
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(f.dir.path)) {
      files += e.path().extension() == ".tick" ? 1 : 0;
      EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    }
    EXPECT_EQ(files, 1u);
  }
}

TEST(ReplicationFollowerApply, TickPathsAndCheckpointRecords) {
  StoreFiles files{"/d", "s"};
  const std::string name = files.tick_path(make_u128(7982, 99)).filename().string();
  ASSERT_EQ(name.size(), 2 + 16 + 1 + 32 + 5);
  EXPECT_EQ(name.substr(0, 19), "s.0000000000001f2e.");
  EXPECT_EQ(name.substr(name.size() - 5), ".tick");

  kerneltest::KernelDir dir;
  auto cp = FollowerCheckpoint::open_or_create(dir.path / "s.replication.checkpoint");
  ASSERT_TRUE(cp);
  ASSERT_TRUE(cp->record(FileId::from_u128(1), dir.path / "a.span"));
  ASSERT_TRUE(cp->record(FileId::from_u128(1), dir.path / "b.span"));
  EXPECT_EQ(cp->lookup(FileId::from_u128(1)), (dir.path / "b.span").string());
  EXPECT_FALSE(cp->lookup(FileId::from_u128(2)));
  auto reader = cp->store.read();
  ASSERT_TRUE(reader);
  const auto all = reader->load_all();
  ASSERT_EQ(all.size(), 1u);
  const std::string key(reinterpret_cast<const char*>(all.begin()->first.as_bytes().data()),
                        all.begin()->first.as_bytes().size());
  EXPECT_EQ(key, std::string(15, '\0') + '\1');
  // Reopened, it holds the same entry.
  const fs::path path = cp->path;
  cp = FollowerCheckpoint::open_or_create(path);
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->lookup(FileId::from_u128(1)), (dir.path / "b.span").string());
}

}  // namespace
}  // namespace oskel::bytes
