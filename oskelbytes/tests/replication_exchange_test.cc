// A follower store reaching its leader's state by snapshot exchanges, every message crossing as
// JSON text: a full sync, incremental exchanges after more ingest, exchanges cut after every
// operation and resumed from the follower checkpoint, and a store reopened in the middle.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/replication/follower/follower_checkpoint_entries.h"
#include "oskel/bytes/store/stream/coalesce/stream_coalesce_step.h"
#include "oskel/bytes/store/stream/index/store_indexer.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/bytes/store/tick/tick_writer.h"
#include "oskel/std/platform/fault.h"
#include "oskel/testing/power_cut_model.h"
#include "replication_pump_support.h"
#include "tick_store_test_support.h"

namespace oskel::bytes {
namespace {

namespace fs = std::filesystem;
using pump::exchange;
using pump::ExchangeResult;
using pump::PumpOptions;

std::shared_ptr<Store> open_store(const fs::path& dir, std::uint8_t mode) {
  auto store = Store::open(dir / "s.oskel", mode, tickstore::tick_params());
  if (!store) {
    ADD_FAILURE() << store.error().to_error().full_message();
    std::abort();
  }
  return std::move(*store);
}

void ingest(Store& store, const std::vector<std::uint64_t>& times, std::string_view mark = "") {
  auto w = TickWriter::create(store.kernel_handle());
  ASSERT_TRUE(w) << w.error().message();
  for (std::uint64_t t : times) {
    const std::string text =
        "{\"@t\":" + std::to_string(t) + ",\"m\":\"" + std::string(mark) + "\"}";
    ASSERT_TRUE((*w)->write_record(StoreFeature::Stream, text, tickstore::at(t)));
  }
  ASSERT_TRUE((*w)->commit());
}

// Gives the first stable span of the leader an index set file of `bytes`.
void index_first_span(Store& store, const fs::path& dir, std::size_t bytes) {
  auto view = store.kernel().read();
  ASSERT_TRUE(view);
  std::optional<StableSpanModel> span;
  for (const auto& [range, s] : view->model().stream.spans().by_range()) {
    span = s;
    break;
  }
  view->complete();
  ASSERT_TRUE(span);
  const fs::path path = dir / "s.first.index";
  auto f = platform::File::open(path, platform::OpenMode::kCreateNew);
  ASSERT_TRUE(f);
  std::string content(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) content[i] = static_cast<char>(i * 7 + 3);
  ASSERT_TRUE(f->write_all(content));
  ASSERT_TRUE(f->sync());
  ASSERT_TRUE(set_stable_span_index_set(store.kernel(), *span, path));
}

struct Pair {
  kerneltest::KernelDir leader_dir;
  kerneltest::KernelDir follower_dir;
  std::shared_ptr<Store> leader;
  std::shared_ptr<Store> follower;

  Pair() {
    leader = open_store(leader_dir.path, kOpenStandalone);
    follower = open_store(follower_dir.path, kOpenClustered);
    EXPECT_TRUE(follower->follow(leader->instance_id()));
  }

  // A leader with buffers, spans and an index set.
  void fill() {
    ingest(*leader, {5, 6, 1005, 1006, 2005});
    ASSERT_TRUE(coalesce_all_streams(leader->kernel(), {}));
    ingest(*leader, {3005, 3006, 4005}, "fresh");
    index_first_span(*leader, leader_dir.path, 20000);
  }

  void reopen_follower() {
    follower.reset();
    follower = open_store(follower_dir.path, kOpenClustered);
    ASSERT_TRUE(follower->follow(leader->instance_id()));
  }

  void expect_equal() {
    EXPECT_EQ(tickstore::read_stream(follower->kernel()), tickstore::read_stream(leader->kernel()));
    EXPECT_EQ(pump::model_files(follower->kernel()), pump::model_files(leader->kernel()));
  }
};

PumpOptions pieces(std::uint64_t piece, std::optional<std::size_t> cut = std::nullopt) {
  PumpOptions o;
  o.piece = piece;
  o.cut_after = cut;
  return o;
}

std::uint64_t checkpointed() {
  StoreMetrics& m = StoreMetrics::get();
  return m.replication_use_checkpointed_ingest_buf.get() +
         m.replication_use_checkpointed_stable_span.get() +
         m.replication_use_checkpointed_index_set.get() +
         m.replication_use_checkpointed_column_span.get();
}

TEST(ReplicationExchange, FullSyncThenIncrementalThenUpToDate) {
  Pair p;
  p.fill();
  pump::Transcript transcript;
  PumpOptions options;
  options.piece = 4096;
  options.transcript = &transcript;
  ExchangeResult first = exchange(*p.leader, *p.follower, options);
  ASSERT_EQ(first.failure, "");
  EXPECT_TRUE(first.full_sync);
  EXPECT_GT(first.operations, 3u);
  p.expect_equal();
  EXPECT_FALSE(fs::exists(p.follower->kernel().files().checkpoint_path()));
  // The index set travelled in several pieces, each asked for by the follower.
  bool asked = false;
  for (const auto& t : transcript) asked |= t.find("\"Included\":4096") != std::string::npos;
  EXPECT_TRUE(asked);

  ingest(*p.leader, {1007, 5005});
  ExchangeResult second = exchange(*p.leader, *p.follower, options);
  ASSERT_EQ(second.failure, "");
  EXPECT_FALSE(second.full_sync);
  EXPECT_GT(second.operations, 0u);
  p.expect_equal();

  ASSERT_TRUE(coalesce_all_streams(p.leader->kernel(), {}));
  ExchangeResult third = exchange(*p.leader, *p.follower, options);
  ASSERT_EQ(third.failure, "");
  EXPECT_FALSE(third.full_sync);
  p.expect_equal();

  ExchangeResult fourth = exchange(*p.leader, *p.follower, options);
  ASSERT_EQ(fourth.failure, "");
  EXPECT_TRUE(fourth.up_to_date);
}

// However early an exchange is cut, the next one converges; files completed before the cut are
// adopted from the checkpoint instead of being served again.
TEST(ReplicationExchange, CutAfterEveryOperationThenResume) {
  std::size_t total = 0;
  std::uint64_t full_bytes = 0;
  {
    Pair p;
    p.fill();
    ExchangeResult whole = exchange(*p.leader, *p.follower, pieces(4096));
    ASSERT_EQ(whole.failure, "");
    total = whole.operations;
    full_bytes = whole.bytes_served;
  }
  ASSERT_GT(total, 2u);
  for (std::size_t k = 1; k < total; ++k) {
    SCOPED_TRACE("cut after " + std::to_string(k));
    Pair p;
    p.fill();
    ExchangeResult cut = exchange(*p.leader, *p.follower, pieces(4096, k));
    ASSERT_EQ(cut.failure, "cut");
    const std::uint64_t before = checkpointed();
    ExchangeResult again = exchange(*p.leader, *p.follower, pieces(4096));
    ASSERT_EQ(again.failure, "");
    EXPECT_GT(checkpointed(), before);
    EXPECT_LT(again.bytes_served, full_bytes);
    p.expect_equal();
  }
}

// An incremental exchange cut part way leaves the leader without a record of the follower and
// the follower without a confirmed leader, so the next exchange is a full sync both sides agree
// on, and it converges.
TEST(ReplicationExchange, CutIncrementalExchangeThenFullSync) {
  Pair p;
  p.fill();
  ASSERT_EQ(exchange(*p.leader, *p.follower, pieces(4096)).failure, "");
  ingest(*p.leader, {1007, 5005, 6005});
  ExchangeResult cut = exchange(*p.leader, *p.follower, pieces(4096, 1));
  ASSERT_EQ(cut.failure, "cut");
  ExchangeResult again = exchange(*p.leader, *p.follower, pieces(4096));
  ASSERT_EQ(again.failure, "");
  EXPECT_TRUE(again.full_sync);
  p.expect_equal();
  ExchangeResult next = exchange(*p.leader, *p.follower, pieces(4096));
  ASSERT_EQ(next.failure, "");
  EXPECT_TRUE(next.up_to_date);
}

// The follower's leader is confirmed by a finished exchange and by nothing else; following the
// same leader again keeps it, an aborted exchange or another leader drops it, and after an abort
// the next exchange is a full sync that keeps what the store already holds.
TEST(ReplicationExchange, TheLeaderIsConfirmedByAFinishedExchange) {
  Pair p;
  p.fill();
  Kernel& kernel = p.follower->kernel();
  const InstanceId leader = p.leader->instance_id();
  auto on_leader = follower_confirmed_leader(p.leader->kernel());
  ASSERT_FALSE(on_leader);
  EXPECT_EQ(on_leader.error().kind(), KernelError::Kind::NotFollower);
  EXPECT_EQ(follower_confirmed_leader(kernel).value(), std::nullopt);

  ExchangeResult full = exchange(*p.leader, *p.follower, pieces(4096));
  ASSERT_EQ(full.failure, "");
  EXPECT_EQ(follower_confirmed_leader(kernel).value(), leader);
  ASSERT_TRUE(p.follower->follow(leader));
  EXPECT_EQ(follower_confirmed_leader(kernel).value(), leader);
  ASSERT_TRUE(exchange(*p.leader, *p.follower).up_to_date);
  EXPECT_EQ(follower_confirmed_leader(kernel).value(), leader);

  {
    auto f = p.follower->begin_replication_follower(leader);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->confirmed_leader().value(), leader);
    f->abort();
    EXPECT_EQ(f->confirmed_leader().value(), std::nullopt);
  }
  EXPECT_EQ(follower_confirmed_leader(kernel).value(), std::nullopt);
  EXPECT_EQ(follower_snapshot_number(kernel), std::nullopt);
  ExchangeResult again = exchange(*p.leader, *p.follower, pieces(4096));
  ASSERT_EQ(again.failure, "");
  EXPECT_TRUE(again.full_sync);
  EXPECT_LT(again.bytes_served, full.bytes_served);
  p.expect_equal();
  EXPECT_EQ(follower_confirmed_leader(kernel).value(), leader);

  ASSERT_TRUE(p.follower->follow(InstanceId::from_u128(12345)));
  EXPECT_EQ(follower_confirmed_leader(kernel).value(), std::nullopt);
  ASSERT_TRUE(p.follower->follow(leader));
  EXPECT_EQ(follower_confirmed_leader(kernel).value(), std::nullopt);
  ASSERT_EQ(exchange(*p.leader, *p.follower).failure, "");
  EXPECT_EQ(follower_confirmed_leader(kernel).value(), leader);
  ASSERT_TRUE(p.follower->follow(std::nullopt));
  EXPECT_EQ(follower_confirmed_leader(kernel).value(), std::nullopt);
}

// A follower restarted in the middle of a full sync keeps the checkpoint and the files it lists.
TEST(ReplicationExchange, ReopenedMidSyncKeepsTheCheckpointAndItsFiles) {
  Pair p;
  p.fill();
  ExchangeResult cut = exchange(*p.leader, *p.follower, pieces(4096, 2));
  ASSERT_EQ(cut.failure, "cut");
  const fs::path checkpoint = p.follower->kernel().files().checkpoint_path();
  ASSERT_TRUE(fs::exists(checkpoint));
  std::vector<fs::path> listed;
  {
    auto store = KeyValueStore::open(checkpoint);
    ASSERT_TRUE(store);
    auto entries = follower_checkpoint_entries(*store, p.follower->kernel().files());
    ASSERT_TRUE(entries);
    listed = *entries;
  }
  ASSERT_FALSE(listed.empty());
  p.reopen_follower();
  EXPECT_TRUE(fs::exists(checkpoint));
  for (const auto& path : listed) EXPECT_TRUE(fs::exists(path)) << path;
  const std::uint64_t before = checkpointed();
  ExchangeResult again = exchange(*p.leader, *p.follower, pieces(4096));
  ASSERT_EQ(again.failure, "");
  EXPECT_GT(checkpointed(), before);
  p.expect_equal();
}

// A leader's second exchange for a follower whose first still runs cancels the first.
TEST(ReplicationExchange, SecondRequestCancelsTheRunningExchange) {
  Pair p;
  p.fill();
  auto first = p.leader->begin_leader_exchange(p.follower->instance_id(), std::nullopt);
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  auto second = p.leader->begin_leader_exchange(p.follower->instance_id(), std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().cause()->message(),
            "cannot begin or alter a replication exchange that's already in progress");
  auto next = (*first)->next_operation();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "replication exchange was cancelled");
}

// `remaining_ops` falls by one per operation taken and ends at 0; `total_ops` never falls.
TEST(ReplicationExchange, ProgressCountsTheOperations) {
  Pair p;
  p.fill();
  auto begun = p.leader->begin_leader_exchange(p.follower->instance_id(), std::nullopt);
  ASSERT_TRUE(begun);
  ReplicationLeader& l = **begun;
  const std::uint64_t total = l.manifest().value()->ops.size();
  ASSERT_GT(total, 0u);
  EXPECT_EQ(l.handle()->progress(), (ExchangeHandle::Progress{total, total}));
  for (std::uint64_t left = total; left > 0; --left) {
    auto op = l.next_operation();
    ASSERT_TRUE(op);
    ASSERT_TRUE(*op);
    EXPECT_EQ(l.handle()->progress(), (ExchangeHandle::Progress{total, left - 1}));
  }
  auto none = l.next_operation();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(l.manifest().error().kind() == ReplicationLeaderError::Kind::InProgress);
  ASSERT_TRUE(l.apply_snapshot());
  EXPECT_EQ(l.apply_snapshot().error().kind(), ReplicationLeaderError::Kind::AlreadyComplete);
}

// A piece is read into the caller's buffer only from inside its source: the bytes equal the
// file's, and a piece that starts or ends past the source's length is InvalidChunkRange, with
// ranges near the top of the 64-bit space not wrapping around.
TEST(ReplicationExchange, PiecesAreReadOnlyFromInsideTheirSource) {
  Pair p;
  p.fill();
  auto begun = p.leader->begin_leader_exchange(p.follower->instance_id(), std::nullopt);
  ASSERT_TRUE(begun);
  ASSERT_TRUE(*begun);
  std::optional<ReplicationLeader::ServedOperation> served;
  while (!served) {
    auto op = (**begun).next_operation();
    ASSERT_TRUE(op);
    ASSERT_TRUE(*op);
    if ((*op)->source && (*op)->source->length > 100) served = std::move(**op);
  }
  const ReplicationLeader::Source& source = *served->source;
  const std::uint64_t length = source.length;
  std::string whole(length, '\0');
  ASSERT_TRUE(source.file.read_exact_at(std::as_writable_bytes(std::span(whole)), 0));
  struct Case {
    std::uint64_t start;
    std::uint64_t size;
    bool ok;
  };
  const std::uint64_t top = ~std::uint64_t{0};
  for (const Case& c : std::vector<Case>{{0, length, true},
                                         {0, 0, true},
                                         {length, 0, true},
                                         {length - 10, 10, true},
                                         {length - 10, 11, false},
                                         {length + 1, 0, false},
                                         {1, top, false},
                                         {top, 2, false}}) {
    SCOPED_TRACE(std::to_string(c.start) + " +" + std::to_string(c.size));
    // A buffer that claims a huge size is never touched: only its length is checked.
    std::vector<std::uint8_t> buffer(c.size > length ? 0 : c.size, 0xAB);
    std::span<std::uint8_t> out(buffer);
    if (c.size > length) out = {buffer.data(), static_cast<std::size_t>(c.size)};
    auto r = ReplicationLeader::read_payload_into(source, c.start, out);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().kind(), ReplicationLeaderError::Kind::InvalidChunkRange);
      continue;
    }
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), whole.substr(c.start, c.size));
  }
  (**begun).abort();
}

// Updated manifests naming another leader or group are refused.
TEST(ReplicationExchange, UpdatedManifestsAreChecked) {
  Pair p;
  p.fill();
  auto begun = p.leader->begin_leader_exchange(p.follower->instance_id(), std::nullopt);
  ASSERT_TRUE(begun);
  ReplicationLeader& l = **begun;
  ReplicationManifest other = parse_replication_manifest(to_json(*l.manifest().value())).value();
  other.leader = FileId::from_u128(12345);
  EXPECT_EQ(l.accept_updated_manifest(std::move(other)).error().kind(),
            ReplicationLeaderError::Kind::InvalidManifestDifferentInstance);
  ReplicationManifest group = parse_replication_manifest(to_json(*l.manifest().value())).value();
  group.replication_group.value += 1;
  EXPECT_EQ(l.accept_updated_manifest(std::move(group)).error().kind(),
            ReplicationLeaderError::Kind::InvalidManifestDifferentGroup);
  const std::string text = to_json(*l.manifest().value());
  ASSERT_TRUE(l.next_operation());
  ReplicationManifest late = parse_replication_manifest(text).value();
  EXPECT_EQ(l.accept_updated_manifest(std::move(late)).error().kind(),
            ReplicationLeaderError::Kind::InProgress);
}

// A write, sync or rename of the follower that fails anywhere in a full sync ends the exchange
// with an error value; the follower store then opens again, never holds a short file, and the
// next exchange brings it to the leader's state.
TEST(ReplicationExchange, FailuresOfTheFollowersFileCallsThenReopen) {
  for (const platform::FaultOp op :
       {platform::FaultOp::kWrite, platform::FaultOp::kSync, platform::FaultOp::kRename}) {
    std::uint32_t failed = 0;
    for (std::uint32_t n = 1; n < 400; ++n, ++failed) {
      SCOPED_TRACE("fault " + std::to_string(static_cast<int>(op)) + " #" + std::to_string(n));
      Pair p;
      p.fill();
      ExchangeResult faulted;
      {
        platform::ScopedFault fault(op, n, EIO, p.follower_dir.path.string());
        faulted = exchange(*p.leader, *p.follower, pieces(8192));
      }
      if (faulted.failure.empty()) break;
      p.reopen_follower();
      ExchangeResult again = exchange(*p.leader, *p.follower, pieces(8192));
      ASSERT_EQ(again.failure, "");
      p.expect_equal();
    }
    EXPECT_GT(failed, 0u);
  }
}

// Appending to a local ingest buffer: a source no longer than the local file needs nothing; a
// chunk that does not start at the committed end asks for the bytes from there; a read-only local
// copy cannot grow, so the follower asks for the whole buffer and deletes its copy.
TEST(ReplicationExchange, AppendsToLocalIngestBuffers) {
  Pair p;
  ingest(*p.leader, {5, 6});
  ASSERT_EQ(exchange(*p.leader, *p.follower).failure, "");
  std::optional<IngestBufModel> local;
  {
    auto view = p.follower->kernel().read();
    for (const auto& [range, bufs] : view->model().stream.ticks().by_range()) local = bufs.front();
    view->complete();
  }
  ASSERT_TRUE(local);
  const std::uint64_t length = fs::file_size(local->path);
  IngestBufSnapshot snap = ingest_buf_snapshot(*local, length + 100);
  auto begin = [&](bool read_only) {
    auto f = p.follower->begin_replication_follower(p.leader->instance_id());
    EXPECT_TRUE(f);
    ReplicationManifest m;
    m.leader = p.leader->instance_id();
    m.from_snapshot = follower_snapshot_number(p.follower->kernel());
    m.replication_group = *follower_replication_group(p.follower->kernel());
    // An aborted exchange leaves no applied snapshot behind, so only the first begins from one.
    m.to_snapshot = m.from_snapshot.value_or(SnapshotNumber{});
    m.ops.push_back(ManifestOperation::AppendIngestBuf{snap, {length, length + 100}});
    EXPECT_TRUE(f->plan(std::move(m)));
    if (read_only) {
      LiveSet* live = p.follower->kernel().live_set();
      auto guard = live->lock_ingest();
      auto handle = live->get_ingest_buf(guard, QuarantineKey::from_ingest_buf(*local));
      EXPECT_TRUE(handle);
      if (handle) {
        EXPECT_TRUE(handle->make_read_only());
      }
    }
    return std::move(*f);
  };
  const std::vector<std::uint8_t> bytes(100, 0xCC);
  {
    ReplicationFollower f = begin(false);
    auto done = f.apply({Kind::IngestBuf{snap}, Action::Write{length, {0, length}}},
                        std::vector<std::uint8_t>(length, 0));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE(done->applied());
  }
  {
    ReplicationFollower f = begin(false);
    auto early = f.apply(
        {Kind::IngestBuf{snap}, Action::Write{length + 100, {length - 10, length + 90}}}, bytes);
    ASSERT_TRUE(early) << early.error().message();
    ASSERT_FALSE(early->applied());
    EXPECT_EQ(early->needs()->start, PayloadBound::included(length));
    EXPECT_EQ(early->needs()->end, PayloadBound::excluded(length + 100));
  }
  {
    ReplicationFollower f = begin(true);
    auto again = f.apply(
        {Kind::IngestBuf{snap}, Action::Write{length + 100, {length, length + 100}}}, bytes);
    ASSERT_TRUE(again) << again.error().message();
    ASSERT_FALSE(again->applied());
    EXPECT_EQ(again->needs()->start, PayloadBound::unbounded());
    EXPECT_EQ(again->needs()->end, PayloadBound::unbounded());
    ASSERT_EQ(f.plan_state()->changes.size(), 1u);
    EXPECT_EQ(f.plan_state()->changes[0].action, AppliedReplicationRecord::Action::Delete);
  }
}

// Power cuts at every sync while a follower takes a full sync, an incremental exchange
// after more ingest and one after the leader coalesced: every image of the follower's folder
// opens, reads as some state of its stream, and converges to the leader at its next exchange.
TEST(ReplicationExchange, EveryPowerCutLeavesAFollowerThatOpensAndConverges) {
  const auto run = [](const std::set<std::size_t>& cuts, const fs::path& images,
                      std::vector<fs::path>& out, std::size_t& syncs) {
    Pair p;
    p.fill();
    testing::PowerCutModel model(p.follower_dir.path);
    std::mt19937_64 torn(cuts.size());
    {
      platform::ScopedSeamObserver observer([&](const platform::SeamEvent& e) {
        model.follow_cutting(e, cuts, images, torn, out,
                             [](const fs::path& image) { return image; });
      });
      // Reopened under the model, which then knows the names its files are synced under.
      p.reopen_follower();
      EXPECT_EQ(exchange(*p.leader, *p.follower, pieces(4096)).failure, "");
      ingest(*p.leader, {1007, 5005});
      EXPECT_EQ(exchange(*p.leader, *p.follower, pieces(4096)).failure, "");
      EXPECT_TRUE(coalesce_all_streams(p.leader->kernel(), {}));
      EXPECT_EQ(exchange(*p.leader, *p.follower, pieces(4096)).failure, "");
    }
    EXPECT_EQ(model.lost(), 0u) << "syncs of paths that were gone by then";
    syncs = model.syncs();
    // Each image as the follower of the same leader, one after the other.
    for (const fs::path& image : out) {
      SCOPED_TRACE(image.filename().string());
      auto store = Store::open(image / "s.oskel", kOpenClustered, tickstore::tick_params());
      ASSERT_TRUE(store) << store.error().to_error().full_message();
      (void)tickstore::read_stream((*store)->kernel());
      ASSERT_TRUE((*store)->follow(p.leader->instance_id()));
      EXPECT_EQ(exchange(*p.leader, **store, pieces(4096)).failure, "");
      EXPECT_EQ(tickstore::read_stream((*store)->kernel()),
                tickstore::read_stream(p.leader->kernel()));
      ASSERT_FALSE(::testing::Test::HasFailure());
    }
  };
  kerneltest::KernelDir images;
  std::vector<fs::path> none;
  std::size_t total = 0;
  run({}, images.path, none, total);
  ASSERT_GT(total, 10u);
  // The run is short: every sync is cut.
  const std::set<std::size_t> cuts = testing::choose_power_cuts(total, total, 13);
  std::vector<fs::path> cut;
  std::size_t syncs = 0;
  run(cuts, images.path, cut, syncs);
  EXPECT_GE(cut.size(), std::min<std::size_t>(8, cuts.size()));
  std::printf("%zu power cuts over %zu syncs\n", cut.size(), total);
}

}  // namespace
}  // namespace oskel::bytes
