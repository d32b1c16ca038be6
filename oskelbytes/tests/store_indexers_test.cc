// The store's indexers over a real kernel: which span the planner picks and why, the sequential
// indexer made from the store and its single ending (commit or abort), the conversion to the
// parallel indexer and its partition lengths, the listing of index chunks, and the "sys_indexes"
// collection on a leader and on promotion.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "oskel/bytes/persistent/compression/uncompressed.h"
#include "oskel/bytes/persistent/index_set/index_set_writer.h"
#include "oskel/bytes/persistent/meta_record.h"
#include "oskel/bytes/store/stream/index/store_indexer.h"
#include "oskel/bytes/store/stream/index/collection_registry.h"
#include "oskel/bytes/store/stream/index/index_span_plan.h"
#include "oskel/bytes/store/stream/index/store_index_chunk_reader.h"
#include "oskel/bytes/store/kernel/live_set/quarantine.h"
#include "oskel/bytes/store/store.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/runtime/context.h"
#include "oskel/std/panic.h"
#include "stable_span_test_support.h"

namespace oskel::bytes {
namespace {

namespace fs = std::filesystem;
using kerneltest::KernelDir;
using testing::Bytes;
using K = StreamIndexerError::Kind;
using Marker = IndexSpanPlan::Marker;

IndexId index_id(std::uint8_t n) {
  IndexId id{};
  id[15] = n;
  return id;
}
DeclaredIndex bitmap(std::uint8_t n) { return {index_id(n), IndexKind::Bitmap}; }

StoreMetrics& metrics() { return StoreMetrics::get(); }

// Marks index 1 on events that contain "red".
class RedEvaluator final : public IndexEvaluator {
 public:
  Result<void> evaluate_event(u128, std::string_view event, IndexingRequest& request) override {
    static constexpr std::uint8_t kTrue[] = {1};
    for (const DeclaredIndex& d : request.context.indexes)
      if (d.id == index_id(1) && event.find("red") != std::string_view::npos)
        OSKEL_TRY(request.mark_hit(d.id, kTrue));
    return {};
  }
};

// A store whose kernel lists stable spans built in its directory (one per call to add_span), as
// coalescing records them, with the store facade around the kernel.
struct IndexStore {
  KernelDir dir;
  std::shared_ptr<LiveSet> live = std::make_shared<LiveSet>();
  std::shared_ptr<Kernel> kernel;
  std::shared_ptr<Store> store;
  runtime::RuntimeExecutionContext runtime = runtime::RuntimeExecutionContext::standalone();
  runtime::TaskExecutionContext task{runtime, runtime::TaskDescriptor{}};
  RedEvaluator eval;

  explicit IndexStore(KernelModel model = {}) {
    MetadataFiles files(dir.path, "s", "metadata", 1);
    const fs::path first = files.next_path();
    if (!KeyValueStore::create(first)) std::abort();
    auto md = Metadata::open(first, files);
    if (!md) std::abort();
    KernelOptions options;
    options.files = StoreFiles{dir.path, "s"};
    model.stream = StreamModel(TickInterval(1000));
    kernel = Kernel::create(std::move(*md), std::make_shared<const StoreParams>(), live,
                            std::move(model), {}, std::move(options));
    store = std::make_shared<Store>(kernel);
  }

  // A span over [start, start + 1000) holding one event per text.
  StableSpanModel add_span(u128 id, u128 start, const std::vector<std::string>& texts) {
    std::vector<testing::SpanEvent> events;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      Bytes stored;
      uncompressed_payload_encode(testing::to_bytes(texts[i]), stored);
      events.push_back({start + 10 * u128(i), std::move(stored)});
    }
    FileMetaValues meta;
    EXPECT_TRUE(meta.set(kCompressionMetaTag, Bytes{kSchemeUncompressed}));
    const BuiltStableSpan built = testing::build_span(
        dir.path, events, std::move(meta), "span" + std::to_string(static_cast<unsigned>(id)));
    StableSpanModel span;
    span.file_id = FileId::from_u128(id);
    span.path = built.path;
    span.logical_range = {start, start + 1000};
    span.physical_range = {built.range_start, built.range_end};
    span.file_size = built.length;
    span.physical_count = built.count;
    auto maintenance = kernel->begin_maintenance();
    if (!maintenance.running()) std::abort();
    KernelMaintenanceTransaction m = std::move(maintenance).take();
    Operations ops;
    ops.add_create_stable_span(span);
    if (!m.execute(std::move(ops))) std::abort();
    auto locked = kernel->lock();
    m.complete(locked);
    return span;
  }

  Result<StoreIndexer, StoreError> indexer(std::vector<DeclaredIndex> declarations) {
    return StoreIndexer::create(*store, std::move(declarations), task, eval);
  }

  // Creates and commits one indexing round; answers the span it indexed.
  StableSpanModel index_next(const std::vector<DeclaredIndex>& declarations) {
    auto i = indexer(declarations);
    EXPECT_TRUE(i) << (i ? "" : i.error().debug());
    EXPECT_TRUE(i->has_span());
    while (*i->step() == IndexStep::Continue) {}
    auto committed = i->commit();
    EXPECT_TRUE(committed) << (committed ? "" : committed.error().debug());
    return i->span();
  }

  StableSpanModel current(u128 id) {
    auto read = kernel->read();
    EXPECT_TRUE(read);
    return read->model().stream.stable_span(FileId::from_u128(id));
  }
};

// The planner over spans with hand-written index sets: a span's set lists the given ids.
struct PlannedSpan {
  u128 start;
  std::optional<std::vector<std::uint8_t>> indexed;  // none: no index set
  bool quarantined = false;
  bool unreadable_set = false;  // its index set file holds no valid index set
};

struct PlanCase {
  const char* name;
  std::vector<PlannedSpan> spans;
  std::vector<DeclaredIndex> declarations;
  std::optional<u128> want_start;  // none: nothing to index
  Marker want_marker = Marker::New;
  bool want_open_error = false;
};

TEST(StoreIndexers, PlannerPicksNewSpansFirstThenTheMostOutdated) {
  const std::vector<DeclaredIndex> two = {bitmap(1), bitmap(2)};
  const std::vector<DeclaredIndex> three = {bitmap(1), bitmap(2), bitmap(3)};
  const PlanCase cases[] = {
      {"no declarations", {{0, std::nullopt}}, {}, std::nullopt},
      {"every span indexed",
       {{0, std::vector<std::uint8_t>{1, 2}}, {1000, std::vector<std::uint8_t>{2, 1}}},
       two,
       std::nullopt},
      {"the latest new span",
       {{0, std::nullopt}, {2000, std::nullopt}, {1000, std::nullopt}},
       two,
       2000},
      {"a new span before an outdated one",
       {{0, std::vector<std::uint8_t>{}}, {1000, std::nullopt}},
       two,
       1000},
      {"a quarantined new span is passed by",
       {{0, std::nullopt}, {1000, std::nullopt, true}},
       two,
       0},
      {"only quarantined spans", {{0, std::nullopt, true}}, two, std::nullopt},
      {"missing the most wins over a later start",
       {{0, std::vector<std::uint8_t>{}}, {1000, std::vector<std::uint8_t>{1}}},
       two,
       0,
       Marker::Outdated},
      {"equal counts go to the greater start",
       {{0, std::vector<std::uint8_t>{1}},
        {2000, std::vector<std::uint8_t>{2}},
        {1000, std::vector<std::uint8_t>{3}}},
       three,
       2000,
       Marker::Outdated},
      {"kinds are not compared",
       {{0, std::vector<std::uint8_t>{1, 2}}},
       {{index_id(1), IndexKind::BTree4}, bitmap(2)},
       std::nullopt},
      {"an unreadable set does not hide another candidate",
       {{0, std::vector<std::uint8_t>{1}}, {1000, std::vector<std::uint8_t>{}, false, true}},
       two,
       0,
       Marker::Outdated},
      {"an unreadable set is the answer when nothing else needs indexing",
       {{0, std::vector<std::uint8_t>{1, 2}}, {1000, std::vector<std::uint8_t>{}, false, true}},
       two,
       std::nullopt,
       Marker::New,
       true},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    KernelDir dir;
    LiveSet live;
    KernelModel model;
    model.stream = StreamModel(TickInterval(1000));
    std::vector<StableSpanModel> quarantine;
    u128 id = 1;
    for (const PlannedSpan& p : c.spans) {
      StableSpanModel span = kerneltest::span(id++, p.start, p.start + 1000);
      if (p.indexed) {
        const fs::path path =
            dir.path / ("set" + std::to_string(static_cast<unsigned>(id)) + ".index");
        if (p.unreadable_set) {
          testing::write_file(path, Bytes{1, 2, 3});
        } else {
          std::vector<DeclaredIndex> listed;
          for (std::uint8_t n : *p.indexed) listed.push_back(bitmap(n));
          if (listed.empty()) listed.push_back(bitmap(200));  // a set of other indexes only
          ASSERT_TRUE(write_index_set(IndexSetBuilder(listed, 4096, 0), path));
        }
        span.index_set = IndexSetModel{FileId::from_u128(100 + id), path, Schema::Stream};
      }
      if (p.quarantined) quarantine.push_back(span);
      model.stream.add_stable_span(span);
    }
    for (const StableSpanModel& s : quarantine)
      for (int i = 0; i < 3; ++i) Quarantine::add_stable_span(live, s);

    const std::uint64_t began_new = metrics().stream_indexer_begin_new.get();
    const std::uint64_t began_outdated = metrics().stream_indexer_begin_outdated.get();
    auto plan = plan_index_span(model, live, c.declarations);
    if (c.want_open_error) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().kind(), K::OpenIndex);
      EXPECT_EQ(plan.error().message(), "error attempting to open an existing index set");
      EXPECT_TRUE(plan.error().cause());
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().debug();
    if (!c.want_start) {
      EXPECT_FALSE(plan->has_span());
      EXPECT_EQ(metrics().stream_indexer_begin_new.get(), began_new);
      EXPECT_EQ(metrics().stream_indexer_begin_outdated.get(), began_outdated);
      continue;
    }
    ASSERT_TRUE(plan->has_span());
    EXPECT_EQ(plan->span->logical_range.start, *c.want_start);
    EXPECT_EQ(plan->marker, c.want_marker);
    const bool is_new = c.want_marker == Marker::New;
    EXPECT_EQ(metrics().stream_indexer_begin_new.get() - began_new, is_new ? 1u : 0u);
    EXPECT_EQ(metrics().stream_indexer_begin_outdated.get() - began_outdated, is_new ? 0u : 1u);
  }
}

// Partitions cut the range in pieces of (end - start) / max(count, 1), at least 1; the last piece
// ends at the range's end.
TEST(StoreIndexers, PartitionLengths) {
  struct Case {
    u128 start, end;
    std::uint64_t count;
    std::vector<u128> lengths;
  };
  const Case cases[] = {
      {0, 10, 3, {3, 3, 3, 1}},
      {100, 102, 5, {1, 1}},
      {0, 10, 0, {10}},
      {0, 10, 1, {10}},
      {kU128Max - 4, kU128Max, 2, {2, 2}},
      {5, 5, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<unsigned long long>(c.end - c.start)) + " / " +
                 std::to_string(c.count));
    StoreParallelIndexer split(IndexSetBuilder({bitmap(1)}, 4096, 0), c.start, c.end, c.count);
    std::vector<u128> lengths;
    u128 at = c.start;
    std::uint64_t n = 0;
    while (auto p = split.create_partition()) {
      EXPECT_EQ(p->index, n++);
      EXPECT_EQ(p->start, at);
      lengths.push_back(p->end - p->start);
      at = p->end;
    }
    EXPECT_EQ(lengths, c.lengths);
    EXPECT_EQ(at, c.end);
    EXPECT_EQ(split.merged_flags().size(), c.lengths.size());
  }
}

// From the store: a new span is planned, indexed and committed; the same declarations then find
// nothing to index, and one more declaration makes the span outdated.
TEST(StoreIndexers, CreatedFromTheStoreIndexesNewThenOutdatedSpans) {
  IndexStore s;
  s.add_span(1, 0, {"red a", "blue b"});
  s.add_span(2, 1000, {"blue c", "red d"});
  const std::vector<DeclaredIndex> declared = {bitmap(1)};

  for (u128 expected_start : {u128(1000), u128(0)}) {
    auto i = s.indexer(declared);
    ASSERT_TRUE(i) << i.error().debug();
    ASSERT_TRUE(i->has_span());
    EXPECT_TRUE(i->new_span());
    EXPECT_EQ(i->span().logical_range.start, expected_start);
    while (*i->step() == IndexStep::Continue) {}
    ASSERT_TRUE(i->commit());
  }

  auto nothing = s.indexer(declared);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_span());
  EXPECT_EQ(*nothing->step(), IndexStep::Finished);
  ASSERT_TRUE(nothing->commit());
  auto again = nothing->abort();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), K::AlreadyComplete);

  auto outdated = s.indexer({bitmap(1), bitmap(2)});
  ASSERT_TRUE(outdated);
  ASSERT_TRUE(outdated->has_span());
  EXPECT_FALSE(outdated->new_span());
  EXPECT_EQ(outdated->span().logical_range.start, 1000u);
  ASSERT_TRUE(outdated->abort());

  // No read view outlives its indexer: the kernel closes.
  ASSERT_TRUE(s.kernel->begin_drain());
  EXPECT_TRUE(s.kernel->close());
}

// Every way an indexer ends, once: commit before the scan's end is PartialCommit and leaves it
// usable; the conversion refuses a begun scan with InProgress and a completed indexer with
// AlreadyComplete, consuming the indexer either way; a second commit or abort is AlreadyComplete.
TEST(StoreIndexers, EachIndexerEndsOnce) {
  IndexStore s;
  s.add_span(1, 0, {"red a", "blue b", "red c"});
  const std::vector<DeclaredIndex> declared = {bitmap(1)};
  StoreMetrics& m = metrics();

  {
    auto i = s.indexer(declared);
    ASSERT_TRUE(i);
    auto partial = i->commit();
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error().kind(), K::PartialCommit);
    EXPECT_EQ(partial.error().message(), "attempted to commit a partial index");
    EXPECT_FALSE(i->completed());
    auto in_progress = i->into_parallel(2);
    ASSERT_FALSE(in_progress);
    EXPECT_EQ(in_progress.error().kind(), K::InProgress);
    EXPECT_EQ(in_progress.error().message(), "the indexer is already in-progress");
    EXPECT_TRUE(i->completed());
    for (auto r : {i->commit(), i->abort()}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), K::AlreadyComplete);
    }
    auto converted_again = i->into_parallel(2);
    ASSERT_FALSE(converted_again);
    EXPECT_EQ(converted_again.error().kind(), K::AlreadyComplete);
  }
  {
    auto i = s.indexer(declared);
    ASSERT_TRUE(i);
    const std::uint64_t aborts = m.stream_indexer_abort.get();
    ASSERT_TRUE(i->abort());
    EXPECT_EQ(m.stream_indexer_abort.get() - aborts, 1u);
    auto twice = i->abort();
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind(), K::AlreadyComplete);
    EXPECT_FALSE(s.current(1).index_set);
  }
  {
    auto i = s.indexer(declared);
    ASSERT_TRUE(i);
    auto p = i->into_parallel(2);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->next_partition());
    const std::uint64_t aborts = m.stream_indexer_abort.get();
    ASSERT_TRUE(p->abort());
    EXPECT_EQ(m.stream_indexer_abort.get() - aborts, 1u);
    for (auto r : {p->commit(), p->abort()}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), K::AlreadyComplete);
    }
  }
  ASSERT_TRUE(s.kernel->begin_drain());
  EXPECT_TRUE(s.kernel->close());
}

// An index update dropped before its commit aborts its indexer once, serial or parallel; one
// that committed or aborted is left alone, and a moved indexer ends only where it went.
TEST(StoreIndexers, ADroppedIndexerAbortsOnce) {
  IndexStore s;
  s.add_span(1, 0, {"red a", "blue b", "red c"});
  const std::vector<DeclaredIndex> declared = {bitmap(1)};
  StoreMetrics& m = metrics();
  const std::uint64_t aborts = m.stream_indexer_abort.get();
  const std::uint64_t commits = m.stream_indexer_commit.get();
  {
    auto i = s.indexer(declared);
    ASSERT_TRUE(i);
    ASSERT_TRUE(i->step());
  }
  EXPECT_EQ(m.stream_indexer_abort.get() - aborts, 1u);
  {
    auto i = s.indexer(declared);
    ASSERT_TRUE(i);
    auto p = i->into_parallel(2);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->next_partition());
    SpanParallelIndexer moved(std::move(*p));
  }
  EXPECT_EQ(m.stream_indexer_abort.get() - aborts, 2u);
  {
    auto i = s.indexer(declared);
    ASSERT_TRUE(i);
    ASSERT_TRUE(i->abort());
  }
  EXPECT_EQ(m.stream_indexer_abort.get() - aborts, 3u);
  {
    auto i = s.indexer(declared);
    ASSERT_TRUE(i);
    for (;;) {
      auto step = i->step();
      ASSERT_TRUE(step);
      if (*step == IndexStep::Finished) break;
    }
    ASSERT_TRUE(i->commit());
  }
  EXPECT_EQ(m.stream_indexer_abort.get() - aborts, 3u);
  EXPECT_EQ(m.stream_indexer_commit.get() - commits, 1u);
  ASSERT_TRUE(s.kernel->begin_drain());
  EXPECT_TRUE(s.kernel->close());
}

// A span whose payload is damaged marks the scan; aborting records the span with the quarantine.
// A span file that is gone fails the creation, is recorded at each attempt, and once quarantined
// no plan names it any more, so the other spans are still indexed.
TEST(StoreIndexers, DamagedSpansGoToTheQuarantine) {
  IndexStore s;
  const StableSpanModel damaged = s.add_span(1, 0, {"red a", "red b", "red c"});
  {
    Bytes bytes = testing::read_file(damaged.path);
    auto first = span_seek::first_event_from(bytes, kSpanIdentifierLen);
    auto second = span_seek::next_event_after(bytes, (*first)->offset);
    bytes[(*second)->offset + kSpanEventHeaderLen + 4] ^= 0x20;
    testing::write_file(damaged.path, bytes);
  }
  const std::vector<DeclaredIndex> declared = {bitmap(1)};
  StoreMetrics& m = metrics();
  {
    auto i = s.indexer(declared);
    ASSERT_TRUE(i);
    ASSERT_TRUE(i->step());
    ASSERT_FALSE(i->step());  // the damaged payload
    const std::uint64_t recorded = m.stable_span_quarantine.get();
    ASSERT_TRUE(i->abort());
    EXPECT_EQ(m.stable_span_quarantine.get() - recorded, 1u);
  }

  const StableSpanModel missing = s.add_span(2, 1000, {"red x"});
  fs::remove(missing.path);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::uint64_t recorded = m.stable_span_quarantine.get();
    auto i = s.indexer(declared);
    ASSERT_FALSE(i);
    EXPECT_EQ(i.error().kind(), StoreError::Kind::IndexStream);
    EXPECT_EQ(i.error().message(), "error indexing a store");
    EXPECT_EQ(m.stable_span_quarantine.get() - recorded, 1u);
  }
  // The missing span is quarantined now; the damaged one (recorded once) is planned next.
  auto next = s.indexer(declared);
  ASSERT_TRUE(next) << next.error().debug();
  ASSERT_TRUE(next->has_span());
  EXPECT_EQ(next->span().file_id, damaged.file_id);
  ASSERT_TRUE(next->abort());
  ASSERT_TRUE(s.kernel->begin_drain());
  EXPECT_TRUE(s.kernel->close());
}

// The chunk listing names every index of every index set with its kind and its length in the
// file; it completes once. A set that cannot be opened fails the listing.
TEST(StoreIndexers, IndexChunksListEveryIndexOfEverySet) {
  IndexStore s;
  s.add_span(1, 0, {"red a"});
  s.add_span(2, 1000, {"blue b"});
  s.index_next({bitmap(1), {index_id(2), IndexKind::Hashmap4}});
  s.index_next({bitmap(1)});

  auto reader = s.store->read_index_chunks();
  ASSERT_TRUE(reader) << reader.error().debug();
  std::vector<IndexChunkEntry> rows;
  while (reader->next()) rows.push_back(reader->current());
  ASSERT_EQ(rows.size(), 3u);
  // Span order: the span at 0 (indexed second, one index), then the span at 1000 (two).
  EXPECT_EQ(rows[0].index_id, 1u);
  EXPECT_EQ(rows[1].index_id, 1u);
  EXPECT_EQ(rows[1].kind, 0u);
  EXPECT_EQ(rows[2].index_id, 2u);
  EXPECT_EQ(rows[2].kind, 1u);
  // The body lengths: one byte of page bits for the span's one page with a hit, an empty bitmap
  // body for no hit, and the empty hashmap4 body.
  EXPECT_EQ(rows[0].size_bytes, 1u);
  EXPECT_EQ(rows[1].size_bytes, 0u);
  EXPECT_EQ(rows[2].size_bytes, 12u);
  // The listing holds its read view, so the listed files stay, until it completes.
  ASSERT_TRUE(s.kernel->begin_drain());
  EXPECT_FALSE(s.kernel->close());
  ASSERT_TRUE(reader->complete());
  ASSERT_TRUE(s.kernel->make_writable());
  auto twice = reader->complete();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind(), K::AlreadyComplete);

  // Dropped from the cache (which unmaps it), then overwritten: the next open fails.
  const IndexSetModel set = *s.current(1).index_set;
  s.live->remove_index_set(set);
  testing::write_file(set.path, Bytes{0, 1, 2});
  auto broken = s.store->read_index_chunks();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), StoreError::Kind::ReadIndexChunks);
  EXPECT_EQ(broken.error().message(), "failed to read index chunks");
}

// "sys_indexes" is asked for at once on a leader (unless the model lists it), and on a follower
// only when it is promoted; a failed creation there is counted as a failed callback.
TEST(StoreIndexers, SysIndexesOnLeadersAndOnPromotion) {
  struct Calls {
    std::vector<std::string> names;
    bool fail = false;
  };
  auto registry_for = [](const std::shared_ptr<Store>& store, const std::shared_ptr<Calls>& calls) {
    CollectionRegistry registry(store);
    registry.on_create([calls](const CollectionDescription& d) -> Result<void> {
      calls->names.push_back(*d.name);
      EXPECT_TRUE(d.store);
      if (calls->fail) return fail(Error::generic("no room for the collection"));
      return {};
    });
    return registry;
  };
  auto drain = [](Kernel& k) {
    ASSERT_TRUE(k.begin_drain());
    auto d = k.drain();
    ASSERT_TRUE(d && *d);
  };

  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing creation on a leader" : "creation on a leader");
    IndexStore leader;
    auto calls = std::make_shared<Calls>();
    calls->fail = failing;
    auto registered = Store::register_sys_indexes(leader.store, registry_for(leader.store, calls));
    EXPECT_EQ(calls->names, std::vector<std::string>{"sys_indexes"});
    ASSERT_EQ(registered.has_value(), !failing);
    if (failing)
      EXPECT_EQ(registered.error().message(), "no room for the collection");
    else
      EXPECT_EQ(*registered, leader.store);
  }
  {
    KernelModel model;
    model.docs.add_collection(
        DocumentCollectionModel{FileId::from_u128(9), "x.docc", Schema::Docs, "sys_indexes"});
    IndexStore listed(std::move(model));
    auto calls = std::make_shared<Calls>();
    ASSERT_TRUE(Store::register_sys_indexes(listed.store, registry_for(listed.store, calls)));
    EXPECT_TRUE(calls->names.empty());
  }
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing creation" : "creation");
    IndexStore s;
    drain(*s.kernel);
    ASSERT_TRUE(s.store->become_follower());
    auto calls = std::make_shared<Calls>();
    calls->fail = failing;
    ASSERT_TRUE(Store::register_sys_indexes(s.store, registry_for(s.store, calls)));
    EXPECT_TRUE(calls->names.empty());

    const std::uint64_t failed = metrics().store_become_leader_callback_failed.get();
    drain(*s.kernel);
    ASSERT_TRUE(s.store->become_leader());
    EXPECT_EQ(calls->names, std::vector<std::string>{"sys_indexes"});
    EXPECT_EQ(metrics().store_become_leader_callback_failed.get() - failed, failing ? 1u : 0u);
  }
}

// The declarations reader reads "sys_indexes" whole and forwards, once the collection exists.
TEST(StoreIndexers, SysIndexesReaderReadsEveryDeclaration) {
  IndexStore s;
  auto missing = s.store->open_sys_indexes_reader();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), StoreError::Kind::ReadDocumentCollection);

  CollectionRegistry registry(s.store);
  registry.on_create([](const CollectionDescription& d) -> Result<void> {
    if (auto r = d.store->create_document_collection(*d.name); !r)
      return fail(r.error().to_error());
    return {};
  });
  ASSERT_TRUE(Store::register_sys_indexes(s.store, registry));
  const std::vector<std::pair<u128, std::string>> declarations = {
      {7, R"({"name":"b"})"}, {2, R"({"name":"a"})"}, {make_u128(1, 0), R"({"name":"c"})"}};
  {
    auto writer = s.store->write_document_collection("sys_indexes");
    ASSERT_TRUE(writer) << writer.error().to_error().full_message();
    for (const auto& [id, text] : declarations) ASSERT_TRUE(writer->set(id, text));
    ASSERT_TRUE(writer->commit());
  }
  auto reader = s.store->open_sys_indexes_reader();
  ASSERT_TRUE(reader) << reader.error().to_error().full_message();
  EXPECT_FALSE(reader->reverse());
  std::vector<std::pair<u128, std::string>> got;
  for (;;) {
    auto doc = reader->next_document();
    ASSERT_TRUE(doc) << doc.error().to_error().full_message();
    if (!*doc) break;
    got.emplace_back((*doc)->id, std::string((*doc)->document));
  }
  EXPECT_EQ(got, (std::vector<std::pair<u128, std::string>>{{2, R"({"name":"a"})"},
                                                            {7, R"({"name":"b"})"},
                                                            {make_u128(1, 0), R"({"name":"c"})"}}));
  EXPECT_TRUE(reader->complete());
}

// Handlers are added only while nobody else holds the list.
TEST(StoreIndexers, HandlersAreAddedOnlyWhileNoneIsActive) {
  IndexStore s;
  CollectionRegistry registry(s.store);
  registry.on_create([](const CollectionDescription&) -> Result<void> { return {}; });
  auto held = registry.handlers();
  try {
    registry.on_create([](const CollectionDescription&) -> Result<void> { return {}; });
    ADD_FAILURE() << "the handler was added";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "attempt to register on_create callback while handlers are active");
  }
  held.reset();
  registry.on_create([](const CollectionDescription&) -> Result<void> { return {}; });
  EXPECT_EQ(registry.handlers()->size(), 2u);
}

}  // namespace
}  // namespace oskel::bytes
