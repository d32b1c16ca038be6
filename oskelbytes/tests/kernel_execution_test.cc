// Kernel execution of operation sets: validation in order with nothing applied on a refusal,
// the metadata batch with its exact keys and counters, the model and write-state map published
// with their own generations only after the batch commits, the release record, the document
// collection's switch to its new file, and a failed commit that leaves everything as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "oskel/bytes/store/kernel/model/metadata_conversions.h"
#include "oskel/bytes/store/kernel/operations/operations.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/platform/fault.h"

namespace oskel::bytes {
namespace {

using namespace kerneltest;
namespace fs = std::filesystem;

// The interval of both test models and the width of a stream buffer: stream_buf(2, 10) covers
// ticks 10 to 20.
constexpr u128 kTick = 10;

// A model without files. Tests that need the interval to be bound by existing files add one before
// they hand the model to the fixture.
KernelModel empty_model() {
  return {StreamModel(TickInterval(kTick)), SeriesModel(TickInterval(kTick)), DocsModel()};
}

// The second part of the state stays null, because these tests look only at the committed length.
IngestBufWriteState state_of(std::uint64_t length) { return {IngestBufCommit(length), nullptr}; }

// Puts the file under /store/, so that path and file name differ. Two buffers with the default
// tick cover the same range; tests that want separate ranges pass a multiple of kTick.
IngestBufModel stream_buf(u128 id, u128 tick = 0) {
  IngestBufModel b = buf(id, Schema::Stream, tick, tick + kTick);
  b.path = "/store/" + b.path.string();
  return b;
}

// The record of an index set holds only the file name, so "/store/ix-4.index" is expected back as
// "ix-4.index".
IndexSetModel index_of(u128 id) {
  IndexSetModel m;
  m.file_id = FileId::from_u128(id);
  m.path = "/store/ix-" + format_u128(id) + ".index";
  return m;
}

// Logical and physical range start out equal, so a later shrink shows up as a difference between
// the two.
ColumnSpanModel column_of(u128 id, u128 start, u128 end) {
  ColumnSpanModel c;
  c.file_id = FileId::from_u128(id);
  c.path = "/store/c-" + format_u128(id) + ".cols";
  c.logical_range = {start, end};
  c.physical_range = {start, end};
  c.file_size = 8;
  return c;
}

// The path comes from the caller, because the test that moves a collection needs a real file in
// the fixture's directory.
DocumentCollectionModel collection_of(u128 id, const fs::path& path, std::string name) {
  DocumentCollectionModel c;
  c.file_id = FileId::from_u128(id);
  c.path = path;
  c.name = std::move(name);
  return c;
}

// Returns null when no record is committed under that key. The lock lasts only for this statement,
// so use the result before the next execution changes the metadata.
const Bytes* committed(Kernel& k, std::string_view prefix, u128 id) {
  return k.lock()->metadata.get_committed(MetadataKey::record(prefix, FileId::from_u128(id)));
}

// What a refusal must leave alone.
struct Snapshot {
  std::uint64_t model_generation;
  std::uint64_t write_state_generation;
  // The shared pointers are kept, not copies of the values. Holding them also keeps the old
  // objects alive, so a newly published object cannot get the same address and pass for the old
  // one.
  std::shared_ptr<const KernelModel> model;
  std::shared_ptr<const WriteStates> states;
  std::shared_ptr<const StoreParams> params;
  Metadata::Values values;
  // Everything is read under one lock, so the parts belong to the same moment.
  explicit Snapshot(Kernel& k) {
    auto l = k.lock();
    model_generation = l->model.generation();
    write_state_generation = l->write_states.generation();
    model = l->model.value();
    states = l->write_states.value();
    params = l->params;
    values = l->metadata.values();
  }
  // Model, states and parameters are compared by pointer: even an equal copy published anew counts
  // as a change. The metadata is compared by value. This takes the lock, so the caller must not
  // hold it.
  void expect_unchanged(Kernel& k) const {
    Snapshot now(k);
    EXPECT_EQ(now.model_generation, model_generation);
    EXPECT_EQ(now.write_state_generation, write_state_generation);
    EXPECT_EQ(now.model, model);
    EXPECT_EQ(now.states, states);
    EXPECT_EQ(now.params, params);
    EXPECT_EQ(now.values, values);
  }
};

// Each case runs on its own fixture, as the changes of state and role would otherwise leak into
// the next one.
TEST(KernelExecution, RefusalsComeInOrderAndApplyNothing) {
  struct Case {
    const char* what;
    // Runs after the transactions are open and before the snapshot, so what it changes is not
    // counted as an effect of the refusal.
    std::function<void(Kernel&)> arrange;
    std::function<Operations()> make;
    std::string want;
    // Whether the case runs inside a write and a maintenance transaction.
    bool transactions = true;
  };
  const Case cases[] = {
      {"drained refuses even an empty set",
       [](Kernel& k) { k.lock()->state = KernelState::Drained; }, [] { return Operations(); },
       "the store is in an invalid state Drained"},
      {"closed before the role", [](Kernel& k) { k.lock()->state = KernelState::Closed; },
       [] {
         // A replicated set on a leader would be refused for the role as well; getting the state's
         // message shows that the state is checked first.
         Operations o;
         o.mark_replicated();
         o.add_create_stream_buf(stream_buf(1));
         return o;
       },
       "the store is in an invalid state Closed"},
      {"a replicated set on a leader", [](Kernel&) {},
       [] {
         // The fixture's kernel starts as a leader, so nothing has to be arranged for this
         // refusal.
         Operations o;
         o.mark_replicated();
         o.add_create_stream_buf(stream_buf(1));
         return o;
       },
       "attempt to execute operation on a non-follower node"},
      {"a plain set on a follower",
       [](Kernel& k) {
         // The kernel is Drained only while it changes its role. It goes back to Writable so that
         // the role is the one thing left to refuse.
         k.lock()->state = KernelState::Drained;
         (void)k.become_follower();
         k.lock()->state = KernelState::Writable;
       },
       [] {
         Operations o;
         o.add_create_stream_buf(stream_buf(1));
         return o;
       },
       "attempt to execute `kernel_execute` operation on a non-leader node", false},
      {"a checked interval that is no factor while files exist", [](Kernel&) {},
       [] {
         // The model has a buffer with interval 10, and 7 does not divide 10. The `true` asks for
         // the check; the failed commit test passes `false` to go without it.
         Operations o;
         StoreParams p;
         p.tick_interval = TickInterval(7);
         o.set_params(p, true);
         return o;
       },
       "cannot set params"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KernelModel model = empty_model();
    // Gives the interval case a file to conflict with; without files the interval would not be
    // bound.
    model.stream.add_ingest_buf(stream_buf(50));
    KernelFixture f(std::move(model));
    // Declared outside the block because the transactions must stay open during the execution, and
    // after the fixture so that they are destroyed before it.
    std::optional<KernelMaintenanceTransaction> mt;
    std::optional<KernelWriteTransaction> w;
    // Only the follower case runs without transactions, and it is still refused for its role.
    if (c.transactions) {
      auto m = f.kernel->begin_maintenance();
      ASSERT_TRUE(m.running());
      mt.emplace(std::move(m).take());
      auto wr = f.kernel->begin_write();
      ASSERT_TRUE(wr);
      w.emplace(std::move(*wr));
    }
    c.arrange(*f.kernel);
    const Snapshot before(*f.kernel);
    // The metrics are shared by the whole process, so tests compare differences and not totals.
    const auto execs = StoreMetrics::get().kernel_operations_exec.get();
    auto r = [&] {
      // Calls kernel_execute directly, because Kernel::execute returns early for an empty set and
      // would not reach the state check of the first case. The lambda ends the lock's scope before
      // the checks below take the lock again.
      LockedKernel locked(*f.kernel);
      return kernel_execute(locked, c.make());
    }();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(StoreMetrics::get().kernel_operations_exec.get(), execs);
    before.expect_unchanged(*f.kernel);
    // Puts back the state that a case changed, so that the open transactions complete on a
    // writable kernel.
    f.kernel->lock()->state = KernelState::Writable;
    if (w) w->complete();
    if (mt) mt->complete_locked();
  }
}

// First an empty set on a drained kernel, which succeeds without a look at the state; then sets
// that lack a needed transaction, which stop the program's call and return no error.
TEST(KernelExecution, AnEmptySetTakesNoLockAndMissingLocksStop) {
  KernelFixture f;
  f.kernel->lock()->state = KernelState::Drained;
  // Read after the line that sets the state, so that this line's own lock is not in the count.
  const auto locks = StoreMetrics::get().kernel_sync_lock_acquired.get();
  EXPECT_TRUE(f.kernel->execute(Operations()));
  EXPECT_EQ(StoreMetrics::get().kernel_sync_lock_acquired.get(), locks);
  // Otherwise the cases below would be refused for the state before the missing transaction
  // mattered.
  f.kernel->lock()->state = KernelState::Writable;

  struct Case {
    const char* what;
    // Whether a maintenance transaction is open; a write transaction is open in none of these
    // cases.
    bool maintenance;
    std::function<void(Operations&)> fill;
    std::string want;
  };
  // set_params needs both transactions. With none open the maintenance one is named; once that is
  // open, the write one is. The last two cases show that an append needs the write side and a new
  // span the maintenance side.
  const Case cases[] = {
      {"both needed, none held: the maintenance lock first", false,
       [](Operations& o) { o.set_params(StoreParams{}, true); },
       "attempt to update or delete state without the maintenance lock"},
      {"both needed, maintenance held", true,
       [](Operations& o) { o.set_params(StoreParams{}, true); },
       "attempt to commit writes without the write lock"},
      {"an append without the write lock", false,
       [](Operations& o) { o.add_append_ingest_buf(stream_buf(1), state_of(1)); },
       "attempt to commit writes without the write lock"},
      {"a span without the maintenance lock", false,
       [](Operations& o) { o.add_create_stable_span(span(2)); },
       "attempt to update or delete state without the maintenance lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<KernelMaintenanceTransaction> mt;
    if (c.maintenance) mt.emplace(f.kernel->begin_maintenance().take());
    Operations ops;
    c.fill(ops);
    EXPECT_EQ(panic_message([&] { (void)f.kernel->execute(std::move(ops)); }), c.want);
    if (mt) mt->complete_locked();
  }
  // The sync lock was given back on the way out of each stop.
  EXPECT_TRUE(f.kernel->read());
}

// States of buffers live apart from the model and the metadata, so a set of appends must leave
// both alone and replace just the write-state map.
TEST(KernelExecution, OnlyAppendsAdvanceOnlyTheWriteStateGeneration) {
  KernelModel model = empty_model();
  model.stream.add_ingest_buf(stream_buf(1));
  KernelFixture f(std::move(model));
  auto w = f.kernel->begin_write();
  ASSERT_TRUE(w);
  // Opened before the appends, to show later that a published map is replaced and not edited in
  // place.
  auto old_view = f.kernel->read();
  ASSERT_TRUE(old_view);
  const Snapshot before(*f.kernel);
  const auto written = StoreMetrics::get().kernel_operations_write_metadata.get();
  const auto execs = StoreMetrics::get().kernel_operations_exec.get();

  Operations ops;
  ops.add_append_ingest_buf(stream_buf(1), state_of(300));
  // A buffer reference's state goes in too, after the appends: the later one wins for an id.
  ops.add_append_ingest_buf_ref({"/store/buf-1.tick", 1, 0, FileId::from_u128(1)}, state_of(310));
  // Id 8 is in no model here. A buffer reference still gets its state recorded, which the size
  // check at the end relies on.
  ops.add_append_ingest_buf_ref({"/store/idx.tick", 2, 1, FileId::from_u128(8)}, state_of(20));
  ASSERT_TRUE(f.kernel->execute(std::move(ops)));

  Snapshot after(*f.kernel);
  // Neither the model nor the metadata is touched: same generation, same object, same values and
  // no metadata batch counted, although the execution itself counts as one.
  EXPECT_EQ(after.model_generation, before.model_generation);
  EXPECT_EQ(after.model, before.model);
  // Three states in one set make a single step of the generation.
  EXPECT_EQ(after.write_state_generation, before.write_state_generation + 1);
  EXPECT_EQ(after.values, before.values);
  EXPECT_EQ(StoreMetrics::get().kernel_operations_write_metadata.get(), written);
  EXPECT_EQ(StoreMetrics::get().kernel_operations_exec.get(), execs + 1);
  ASSERT_NE(after.states->find(FileId::from_u128(1)), nullptr);
  // Id 1 was given 300 by the append and 310 by the reference; the reference is applied later, so
  // 310 stays.
  EXPECT_EQ(after.states->find(FileId::from_u128(1))->committed_length(), 310u);
  ASSERT_NE(after.states->find(FileId::from_u128(8)), nullptr);
  // The view taken before still has the old map.
  EXPECT_EQ(old_view->write_states().find(FileId::from_u128(1)), nullptr);
  old_view->complete();

  // A deleted buffer's state goes with it; a deleted buffer without a state is no error.
  auto m = f.kernel->begin_maintenance().take();
  {
    // Buffer 2 covers 10 to 20, next to buffer 1, and gets no append, so it has no state when it
    // is deleted.
    Operations more;
    more.add_create_stream_buf(stream_buf(2, 10));
    ASSERT_TRUE(f.kernel->execute(std::move(more)));
  }
  Operations del;
  del.add_delete_stream_buf(stream_buf(1));
  del.add_delete_stream_buf(stream_buf(2, 10));
  ASSERT_TRUE(f.kernel->execute(std::move(del)));
  // The map held ids 1 and 8; deleting buffer 1 takes its state along, and buffer 2 had none to
  // take.
  EXPECT_EQ(Snapshot(*f.kernel).states->size(), 1u);  // the reference's, id 8
  m.complete_locked();
  w->complete();
}

// One set creates a file of each type, a second one deletes all but the collection; records,
// counters, model and file releases are followed through both.
TEST(KernelExecution, CreationsAndRemovalsWriteTheirRecordsUnderTheirKeys) {
  KernelFixture f(empty_model());
  // Opened before the first execution, so its view is of the empty model. That matters at the end,
  // where it holds back the release of the files.
  auto m = f.kernel->begin_maintenance().take();
  auto w = f.kernel->begin_write();
  ASSERT_TRUE(w);
  StoreMetrics& sm = StoreMetrics::get();
  // The order of this array must match the one taken after the execution, as the two are compared
  // by position.
  const auto c0 =
      std::array{sm.doccoll_create.get(),     sm.ingest_buf_create.get(),
                 sm.stable_span_create.get(), sm.index_set_create.get(),
                 sm.column_span_create.get(), sm.kernel_operations_write_metadata.get()};

  const IngestBufModel sb = stream_buf(1);
  IngestBufModel rb = buf(2, Schema::Series, 100, 110);
  rb.path = "/store/series.tick";
  StableSpanModel sp = span(3, 0, 40);
  sp.path = "/store/span-3.span";
  // The index set comes along with its span: no operation of its own is added, yet it gets a
  // record and a count.
  sp.index_set = index_of(4);
  const ColumnSpanModel cs = column_of(5, 0, 100);
  const DocumentCollectionModel dc = collection_of(6, "/store/c6.docc", "orders");
  const u128 gen0 = f.kernel->lock()->model.generation();
  {
    // Seven operations go into one set, to show that they share one metadata batch and one
    // generation.
    Operations ops;
    ops.add_create_stream_buf(sb);
    ops.add_create_series_buf(rb);
    ops.add_create_stable_span(sp);
    ops.add_create_column_span(cs);
    ops.add_create_document_collection(dc);
    ops.set_max_ingest_buf_ordering(12);
    ops.set_cluster_generation(3);
    ASSERT_TRUE(f.kernel->execute(std::move(ops)));
  }
  const auto c1 =
      std::array{sm.doccoll_create.get(),     sm.ingest_buf_create.get(),
                 sm.stable_span_create.get(), sm.index_set_create.get(),
                 sm.column_span_create.get(), sm.kernel_operations_write_metadata.get()};
  EXPECT_EQ(c1[0] - c0[0], 1u);
  // Stream and series buffers share a counter, hence 2.
  EXPECT_EQ(c1[1] - c0[1], 2u);
  EXPECT_EQ(c1[2] - c0[2], 1u);
  EXPECT_EQ(c1[3] - c0[3], 1u);
  EXPECT_EQ(c1[4] - c0[4], 1u);
  // The batch is counted once for the whole set, not per operation.
  EXPECT_EQ(c1[5] - c0[5], 1u);
  using namespace metadata_prefix;
  ASSERT_NE(committed(*f.kernel, kStreamBuf, 1), nullptr);
  EXPECT_EQ(*committed(*f.kernel, kStreamBuf, 1), ingest_buf_metadata(sb).encode());
  EXPECT_EQ(*committed(*f.kernel, kSeriesBuf, 2), ingest_buf_metadata(rb).encode());
  EXPECT_EQ(*committed(*f.kernel, kStreamSpan, 3), stable_span_metadata(sp).encode());
  // The index set's record is just its file name; the link from the span to its id is in the
  // span's own record.
  EXPECT_EQ(*committed(*f.kernel, kIndexSet, 4), encode_metadata_string("ix-4.index"));
  EXPECT_EQ(*committed(*f.kernel, kSeriesSpan, 5), column_span_metadata(cs).encode());
  EXPECT_EQ(*committed(*f.kernel, kCollection, 6), document_collection_metadata(dc).encode());
  EXPECT_EQ(get_metadata_u64(f.kernel->lock()->metadata, "store-maxbufordering"), 12u);
  EXPECT_EQ(get_metadata_u64(f.kernel->lock()->metadata, "store-clustergen"), 3u);
  {
    auto r = f.kernel->read();
    ASSERT_TRUE(r);
    // The generation rises by one for the set, so a reader sees all of its files or none.
    EXPECT_EQ(r->file_generation(), gen0 + 1);
    EXPECT_TRUE(r->model().stream.ingest_buf_by_id(sb.file_id));
    EXPECT_TRUE(r->model().series.series_buf_by_id(rb.file_id));
    EXPECT_EQ(r->model().stream.stable_span_by_id(sp.file_id), sp);
    EXPECT_TRUE(r->model().series.column_span_by_id(cs.file_id));
    EXPECT_NE(r->model().docs.find("orders"), nullptr);
    EXPECT_EQ(r->cluster_generation(), 3u);
    r->complete();
  }

  // A reader of this generation keeps the files until it completes.
  auto holder = f.kernel->read();
  ASSERT_TRUE(holder);
  {
    Operations ops;
    ops.add_delete_stream_buf(sb);
    ops.add_delete_series_buf(rb);
    ops.add_delete_stable_span(sp);
    ops.add_delete_column_span(cs);
    ASSERT_TRUE(f.kernel->execute(std::move(ops)));
  }
  // Id 4 is in the list although only span 3 was deleted: the index set's record goes with its
  // span.
  for (auto [prefix, id] : {std::pair{kStreamBuf, 1},
                            {kSeriesBuf, 2},
                            {kStreamSpan, 3},
                            {kIndexSet, 4},
                            {kSeriesSpan, 5}}) {
    EXPECT_EQ(committed(*f.kernel, prefix, id), nullptr) << prefix;
  }
  // The records are already gone, but the files are not released while a view from before the
  // deletion is open.
  EXPECT_FALSE(f.releases->contains(3));
  holder->complete();
  // The maintenance transaction's view is older still.
  EXPECT_FALSE(f.releases->contains(3));
  // With the last older view complete, all five files are released, index set 4 among them. The
  // write transaction is still open and does not hold them back.
  m.complete_locked();
  for (u128 id : {1, 2, 3, 4, 5})
    EXPECT_TRUE(f.releases->contains(id)) << static_cast<unsigned>(id);
  w->complete();
}

// Each update names its file through the model as first created and gives the new value apart from
// it; fields it does not name must come through unchanged.
TEST(KernelExecution, UpdatesChangeOnlyTheirFields) {
  KernelFixture f(empty_model());
  auto m = f.kernel->begin_maintenance().take();
  auto w = f.kernel->begin_write();
  ASSERT_TRUE(w);
  const IngestBufModel sb = stream_buf(1);
  IngestBufModel rb = buf(2, Schema::Series, 100, 110);
  rb.path = "/store/series.tick";
  StableSpanModel sp = span(3, 0, 40);
  sp.path = "/store/span-3.span";
  sp.index_set = index_of(4);
  const ColumnSpanModel cs = column_of(5, 0, 100);
  {
    Operations ops;
    ops.add_create_stream_buf(sb);
    ops.add_create_series_buf(rb);
    ops.add_create_stable_span(sp);
    ops.add_create_column_span(cs);
    ASSERT_TRUE(f.kernel->execute(std::move(ops)));
  }
  {
    Operations ops;
    ops.add_set_stream_buf_write_head(sb, 99);
    ops.add_set_series_buf_write_head(rb, 7);
    // Only the logical range is passed: 0 to 40 becomes 10 to 30, and the physical end must stay
    // 40.
    ops.add_shrink_stable_span(sp, {10, 30});
    ops.add_shrink_column_span(cs, {20, 100});
    // Another index set than the span's: the record keeps its own.
    ops.add_delete_stable_span_index_set(sp, index_of(44));
    ASSERT_TRUE(f.kernel->execute(std::move(ops)));
  }
  using namespace metadata_prefix;
  // Stream and series buffers have the same record type and differ in the key's prefix.
  auto stream_rec = StreamBufMetadata::decode(*committed(*f.kernel, kStreamBuf, 1));
  EXPECT_EQ(stream_rec->write_head, 99u);
  auto series_rec = StreamBufMetadata::decode(*committed(*f.kernel, kSeriesBuf, 2));
  EXPECT_EQ(series_rec->write_head, 7u);
  auto span_rec = StreamSpanMetadata::decode(*committed(*f.kernel, kStreamSpan, 3));
  EXPECT_EQ(span_rec->logical_range_start, 10u);
  EXPECT_EQ(span_rec->logical_range_end, 30u);
  EXPECT_EQ(span_rec->physical_range_end, 40u);
  // The request named index set 44, but the span has 4. The ids do not match, so the span keeps
  // its index set instead of losing one that was not meant.
  EXPECT_EQ(span_rec->index_set, FileId::from_u128(4));
  auto col_rec = SeriesSpanMetadata::decode(*committed(*f.kernel, kSeriesSpan, 5));
  EXPECT_EQ(col_rec->logical_range_start, 20u);
  {
    auto r = f.kernel->read();
    EXPECT_EQ(r->model().stream.stable_span(sp.file_id).logical_range,
              (StableSpanLogicalRange{10, 30}));
    EXPECT_EQ(r->model().series.column_span(cs.file_id).logical_range,
              (ColumnSpanLogicalRange{20, 100}));
    r->complete();
  }
  {
    Operations ops;
    ops.add_clear_stream_buf_write_head(sb);
    // The same request with the matching id 4 does remove it, from the record and from the model.
    ops.add_delete_stable_span_index_set(sp, index_of(4));
    ASSERT_TRUE(f.kernel->execute(std::move(ops)));
  }
  // A cleared write head is an absent value, not 0.
  EXPECT_FALSE(
      StreamBufMetadata::decode(*committed(*f.kernel, kStreamBuf, 1))->write_head.has_value());
  EXPECT_FALSE(
      StreamSpanMetadata::decode(*committed(*f.kernel, kStreamSpan, 3))->index_set.has_value());
  auto r = f.kernel->read();
  EXPECT_FALSE(r->model().stream.stable_span(sp.file_id).index_set.has_value());
  r->complete();
  m.complete_locked();
  w->complete();
}

// An index set can arrive for a span that has gone. It must then neither bring the span back nor
// stay behind as a file without an owner.
TEST(KernelExecution, AnOrphanedIndexSetLeavesNoRecordAndIsReleased) {
  KernelFixture f(empty_model());
  auto w = f.kernel->begin_write();
  ASSERT_TRUE(w);
  const auto gen = f.kernel->lock()->model.generation();
  Operations ops;
  // The span was removed before the index set could be attached.
  StableSpanModel gone = span(3);
  gone.path = "/store/span-3.span";
  // Span 3 was not added to this model, which stands for its removal.
  ops.add_create_stable_span_index_set(gone, index_of(9));
  ASSERT_TRUE(f.kernel->execute(std::move(ops)));
  using namespace metadata_prefix;
  EXPECT_EQ(committed(*f.kernel, kStreamSpan, 3), nullptr);
  // The index set names a file that is going away: its record must go with it.
  EXPECT_EQ(committed(*f.kernel, kIndexSet, 9), nullptr);
  // The execution publishes a new generation even though the model gained no file.
  EXPECT_EQ(f.kernel->lock()->model.generation(), gen + 1);
  // A release record was filed although the set removed nothing else; it runs at the next
  // completion with no older reader.
  EXPECT_EQ(f.kernel->lock()->pending_releases.size(), 1u);
  // Opening and completing one reader is enough to run the pending release.
  f.kernel->read()->complete();
  EXPECT_TRUE(f.releases->contains(9));
  w->complete();
}

TEST(KernelExecution, ACollectionMovesToItsNewFileInTheLiveMap) {
  KernelFixture f(empty_model());
  const fs::path old_path = f.dir.path / "c1.docc";
  // The file has to exist, because the live set opens it below.
  ASSERT_TRUE(KeyValueStore::create(old_path));
  const DocumentCollectionModel dc = collection_of(1, old_path, "orders");
  auto w = f.kernel->begin_write();
  ASSERT_TRUE(w);
  {
    Operations ops;
    ops.add_create_document_collection(dc);
    ASSERT_TRUE(f.kernel->execute(std::move(ops)));
  }
  // The switch works on a collection that the live set already holds; creating it in the kernel
  // does not put it there, as the second half of the test shows.
  ASSERT_TRUE(f.live_set->open_collection(dc));
  const CollectionKey key{dc.file_id, Schema::Docs};
  const fs::path new_path = f.dir.path / "c1.3.docc";
  // Opened before the move, so this reader still uses the old path and keeps the old file in the
  // live set.
  auto holder = f.kernel->read();
  {
    Operations ops;
    ops.add_update_document_collection(dc, new_path, Schema::Docs);
    ASSERT_TRUE(f.kernel->execute(std::move(ops)));
  }
  auto rec =
      DocumentCollectionMetadata::decode(*committed(*f.kernel, metadata_prefix::kCollection, 1));
  EXPECT_EQ(rec->file_name, "c1.3.docc");
  EXPECT_EQ(rec->collection_name, "orders");
  // The live map holds both files until the old one is released.
  auto files = f.live_set->collection_files(key);
  EXPECT_NE(std::find(files.begin(), files.end(), new_path), files.end());
  auto r = f.kernel->read();
  // New readers get the new path at once, while the older reader is still open.
  EXPECT_EQ(r->model().docs.find("orders")->path, new_path);
  r->complete();
  // Completing the newer reader releases nothing, since the older one remains.
  EXPECT_TRUE(f.releases->collection_files.empty());
  holder->complete();
  // Only the old file is released; the new one stays in use.
  EXPECT_EQ(f.releases->collection_files, std::vector<fs::path>{old_path});

  // A collection the live map does not hold cannot be switched.
  const DocumentCollectionModel other = collection_of(2, f.dir.path / "c2.docc", "other");
  {
    Operations ops;
    ops.add_create_document_collection(other);
    ASSERT_TRUE(f.kernel->execute(std::move(ops)));
  }
  Operations ops;
  // The collection is in the model but was not opened in the live set, so the execution stops with
  // a panic and returns no error.
  ops.add_update_document_collection(other, f.dir.path / "c2.2.docc", Schema::Docs);
  EXPECT_EQ(panic_message([&] { (void)f.kernel->execute(std::move(ops)); }),
            "missing document collection");
  w->complete();
}

// Model, states and parameters are changed in one set, so the failure would show if any of them
// were published before the commit.
TEST(KernelExecution, AFailedCommitLeavesEverythingAndPoisonsTheMetadata) {
  KernelModel model = empty_model();
  model.stream.add_ingest_buf(stream_buf(1));
  KernelFixture f(std::move(model));
  auto m = f.kernel->begin_maintenance().take();
  auto w = f.kernel->begin_write();
  ASSERT_TRUE(w);
  const Snapshot before(*f.kernel);
  {
    Operations ops;
    ops.add_create_stream_buf(stream_buf(2, 10));
    ops.add_append_ingest_buf(stream_buf(2, 10), state_of(5));
    StoreParams p;
    p.tick_interval = TickInterval(5);
    ops.set_params(p, false);
    // Makes the first write under the fixture's directory fail with EIO. The fault ends with this
    // block, so the next refusal cannot come from it.
    platform::ScopedFault fault(platform::FaultOp::kWrite, 1, EIO, f.dir.path.string());
    auto r = f.kernel->execute(std::move(ops));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), KernelError::Kind::CommitTransaction);
  }
  Snapshot after(*f.kernel);
  EXPECT_EQ(after.model_generation, before.model_generation);
  EXPECT_EQ(after.write_state_generation, before.write_state_generation);
  EXPECT_EQ(after.model, before.model);
  EXPECT_EQ(after.states, before.states);
  EXPECT_EQ(after.params, before.params);
  // A new set that has nothing wrong with it is refused already when its batch begins, because the
  // failed commit left the metadata unusable.
  Operations next;
  next.add_create_stream_buf(stream_buf(3, 20));
  auto r = f.kernel->execute(std::move(next));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), KernelError::Kind::BeginTransaction);
  m.complete_locked();
  w->complete();
}

// Accepts an interval on a model without files, then refuses one on a model whose only file
// belongs to the series.
TEST(KernelExecution, CheckedParametersArePublishedAfterTheirCommit) {
  KernelFixture f(empty_model());
  auto m = f.kernel->begin_maintenance().take();
  auto w = f.kernel->begin_write();
  ASSERT_TRUE(w);
  StoreParams p;
  p.tick_interval = TickInterval(40);
  p.coalesce_gen0_dormant_secs = 77;
  Operations ops;
  ops.set_params(p, true);
  ASSERT_TRUE(f.kernel->execute(std::move(ops)));
  EXPECT_EQ(f.kernel->lock()->params->tick_interval, 40u);
  // Read back from the metadata as well, to show that the parameters were stored and not just
  // published in memory.
  auto stored = StoreParams::read_all(f.kernel->lock()->metadata);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->coalesce_gen0_dormant_secs, 77u);
  // An interval of 0 cannot be put in a parameters record at all.
  EXPECT_FALSE(TickInterval::of(0));
  m.complete_locked();
  w->complete();

  // Files of the metric series alone bind the interval too: 7 is no factor of 40.
  KernelModel series_only = empty_model();
  series_only.series.add_column_span(column_of(1, 0, 40));
  KernelFixture g(std::move(series_only));
  {
    // Sets the current interval to 40 directly, so that the change is judged as 40 to 7; no
    // operation and no check is involved.
    auto locked = g.kernel->lock();
    StoreParams forty;
    forty.tick_interval = TickInterval(40);
    locked->params = std::make_shared<const StoreParams>(forty);
  }
  auto gm = g.kernel->begin_maintenance().take();
  auto gw = g.kernel->begin_write();
  ASSERT_TRUE(gw);
  Operations seven;
  p.tick_interval = TickInterval(7);
  seven.set_params(p, true);
  auto refused = g.kernel->execute(std::move(seven));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), KernelError::Kind::SetParams);
  gm.complete_locked();
  gw->complete();
}

}  // namespace
}  // namespace oskel::bytes
