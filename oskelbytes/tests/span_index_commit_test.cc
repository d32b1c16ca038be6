// Committing a stable span's index set over real span files and a real kernel: the sequential and
// the parallel indexer's commit rules, the new file attached in place of the old one, a span
// whose payload is damaged refused and recorded with the quarantine, and a failure at every
// write, sync and rename leaving neither an attached file nor a file behind.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "oskel/bytes/persistent/compression/uncompressed.h"
#include "oskel/bytes/persistent/index_set/index_set.h"
#include "oskel/bytes/persistent/meta_record.h"
#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/bytes/store/stream/index/store_indexer.h"
#include "oskel/bytes/store/stream/index/index_partition.h"
#include "oskel/bytes/store/kernel/live_set/quarantine.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/runtime/context.h"
#include "oskel/std/base64.h"
#include "oskel/std/platform/fault.h"
#include "oskel/value/value/decimal.h"
#include "stable_span_test_support.h"

namespace oskel::bytes {
namespace {

namespace fs = std::filesystem;
using kerneltest::KernelDir;
using testing::Bytes;
using testing::SpanEvent;
using K = StreamIndexerError::Kind;

constexpr IndexId kRed{0xA1};
constexpr IndexId kGreen{0xC3};
const std::vector<DeclaredIndex> kIndexes = {{kRed, IndexKind::Bitmap},
                                             {kGreen, IndexKind::Bitmap}};

// Index `id` hits an event whose text contains its needle.
class NeedleEvaluator final : public IndexEvaluator {
 public:
  std::map<IndexId, std::string> needles = {{kRed, "red"}, {kGreen, "green"}};
  Result<void> evaluate_event(u128, std::string_view event, IndexingRequest& request) override {
    static constexpr std::uint8_t kTrue[] = {1};
    for (const DeclaredIndex& d : request.context.indexes) {
      auto it = needles.find(d.id);
      if (it != needles.end() && event.find(it->second) != std::string_view::npos)
        OSKEL_TRY(request.mark_hit(d.id, kTrue));
    }
    return {};
  }
};

// Takes a partition's one row: its number and its restored builder.
struct RowCapture final : value::RowSink {
  std::uint64_t index = 0;
  std::optional<IndexSetBuilder> state;
  Result<value::RowAnswer> push_row(std::span<const value::Value> row) override {
    EXPECT_EQ(row.size(), 2u);
    auto n = row[0].as_decimal().to_u128();
    EXPECT_TRUE(n);
    index = static_cast<std::uint64_t>(*n);
    auto bytes = base64_decode(row[1].as_str());
    EXPECT_TRUE(bytes);
    auto restored = IndexSetBuilder::restore(*bytes);
    EXPECT_TRUE(restored);
    state.emplace(std::move(*restored));
    return value::RowAnswer::Continue;
  }
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    return fail(Error::generic("frames are not expected"));
  }
};

std::vector<SpanEvent> events_of(const std::vector<std::string>& texts) {
  std::vector<SpanEvent> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Bytes stored;
    uncompressed_payload_encode(testing::to_bytes(texts[i]), stored);
    out.push_back(SpanEvent{100 + 10 * u128(i), std::move(stored)});
  }
  return out;
}

// A kernel whose store directory holds one stable span of the given events.
struct SpanStore {
  KernelDir dir;
  std::shared_ptr<LiveSet> live = std::make_shared<LiveSet>();
  std::shared_ptr<Kernel> kernel;
  StableSpanModel span;
  runtime::RuntimeExecutionContext runtime = runtime::RuntimeExecutionContext::standalone();
  runtime::TaskExecutionContext task{runtime, runtime::TaskDescriptor{}};
  NeedleEvaluator eval;

  explicit SpanStore(const std::vector<std::string>& texts, bool damage_second_payload = false) {
    FileMetaValues meta;
    EXPECT_TRUE(meta.set(kCompressionMetaTag, Bytes{kSchemeUncompressed}));
    const BuiltStableSpan built = testing::build_span(dir.path, events_of(texts), std::move(meta));
    if (damage_second_payload) {
      Bytes bytes = testing::read_file(built.path);
      auto first = span_seek::first_event_from(bytes, kSpanIdentifierLen);
      auto second = span_seek::next_event_after(bytes, (*first)->offset);
      bytes[(*second)->offset + kSpanEventHeaderLen + 4] ^= 0x20;
      testing::write_file(built.path, bytes);
    }
    span.file_id = FileId::from_u128(7);
    span.path = built.path;
    span.logical_range = {0, 1000};
    span.physical_range = {built.range_start, built.range_end};
    span.file_size = built.length;
    span.physical_count = built.count;
    KernelModel model;
    model.stream = StreamModel(TickInterval(1000));

    MetadataFiles files(dir.path, "s", "metadata", 1);
    const fs::path first = files.next_path();
    if (!KeyValueStore::create(first)) std::abort();
    auto md = Metadata::open(first, files);
    if (!md) std::abort();
    KernelOptions options;
    options.files = StoreFiles{dir.path, "s"};
    kernel = Kernel::create(std::move(*md), std::make_shared<const StoreParams>(), live,
                            std::move(model), {}, std::move(options));
    // The span is recorded in the metadata as coalescing records it.
    auto maintenance = kernel->begin_maintenance();
    if (!maintenance.running()) std::abort();
    KernelMaintenanceTransaction m = std::move(maintenance).take();
    Operations ops;
    ops.add_create_stable_span(span);
    if (!m.execute(std::move(ops))) std::abort();
    auto locked = kernel->lock();
    m.complete(locked);
  }

  StableSpanModel current() {
    auto read = kernel->read();
    EXPECT_TRUE(read);
    return read->model().stream.stable_span(span.file_id);
  }

  StoreIndexer indexer(std::vector<DeclaredIndex> indexes = kIndexes) {
    auto read = kernel->read();
    EXPECT_TRUE(read);
    auto i = StoreIndexer::open(std::move(*read), current(), std::move(indexes), task, eval);
    EXPECT_TRUE(i) << (i ? "" : i.error().debug());
    return std::move(*i);
  }

  // The names in the store directory that an index commit may create.
  std::vector<std::string> index_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path)) {
      const std::string name = e.path().filename().string();
      if (name.find(".index") != std::string::npos || name.ends_with(".tmp")) out.push_back(name);
    }
    return out;
  }
};

// The error's codes are its variant numbers; the carried span id and index id show in decimal.
TEST(SpanIndexCommit, ErrorSentencesAndCodes) {
  StableSpanModel span;
  span.file_id = FileId::from_u128(300);
  span.logical_range = {10, 20};
  IndexId five{};
  five[15] = 5;
  struct Case {
    StreamIndexerError error;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {StreamIndexerError::missing_stable_span(span), 6, "missing stable span 300"},
      {StreamIndexerError::quarantined(span), 7, "attempted to index a quarantined stable span"},
      {StreamIndexerError::wrapping(K::PersistIndex, Error::generic("x")), 10,
       "error attempting to save an index set"},
      {StreamIndexerError::mark_hit(five, Error::generic("x")), 12,
       "error marking a hit on index 5"},
      {StreamIndexerError::wrapping(K::Dirsync, Error::generic("x")), 13,
       "error attempting to sync directory metadata"},
      {StreamIndexerError::already_complete(), 15, "the indexer is already complete"},
      {StreamIndexerError::partial_commit(), 17, "attempted to commit a partial index"},
      {StreamIndexerError::in_progress(), 20, "the indexer is already in-progress"},
      {StreamIndexerError::from_scan(IndexStreamError::partition_already_complete()), 19,
       "the partition has already been completed"},
      {StreamIndexerError::from_scan(IndexStreamError::eval(Error::generic("x"))), 21,
       "error evaluating the next record to index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Error e = c.error.to_error();
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
  }
  EXPECT_EQ(StreamIndexerError::quarantined(span).file_id(), 300u);
}

// The attached file opens, holds both indexes, and answers the red events' hits and no green one.
void expect_readable_index_set(const IndexSetModel& model) {
  auto set = IndexSet::open_file(model.path);
  ASSERT_TRUE(set) << set.error().debug();
  EXPECT_EQ((*set)->index_count(), 2u);
  IndexSetLookupContext ctx{set->get(), 1 << 16};
  static constexpr std::uint8_t kTrue[] = {1};
  EXPECT_FALSE((*set)->lookup(ctx, kRed, kTrue).is_no_hits());
  EXPECT_TRUE((*set)->lookup(ctx, kGreen, kTrue).is_no_hits());
}

TEST(SpanIndexCommit, SequentialCommitWaitsForTheScanAndReplacesTheOldSet) {
  SpanStore store({"red one", "blue two", "red three"});
  StoreMetrics& m = StoreMetrics::get();
  const std::uint64_t commits = m.stream_indexer_commit.get();

  StoreIndexer first = store.indexer();
  auto partial = first.commit();
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().kind(), K::PartialCommit);
  EXPECT_FALSE(first.completed());
  EXPECT_TRUE(store.index_files().empty());
  for (;;) {
    auto s = first.step();
    ASSERT_TRUE(s) << s.error().debug();
    if (*s == IndexStep::Finished) break;
  }
  ASSERT_TRUE(first.commit());
  EXPECT_EQ(m.stream_indexer_commit.get() - commits, 1u);
  auto again = first.commit();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), K::AlreadyComplete);
  EXPECT_EQ(again.error().message(), "the indexer is already complete");

  const StableSpanModel indexed = store.current();
  ASSERT_TRUE(indexed.index_set);
  EXPECT_EQ(indexed.index_set->path.parent_path(), store.dir.path);
  // Named as the store's other files, so that the open claims it by its record and sets it aside
  // when a crash left it unrecorded: the prefix, the range's high halves, 32 hex digits.
  const std::string name = indexed.index_set->path.filename().string();
  EXPECT_TRUE(store.kernel->files().is_store_file(indexed.index_set->path)) << name;
  const auto hex = [&](std::size_t at, std::size_t n) {
    return name.size() >= at + n &&
           std::all_of(name.begin() + at, name.begin() + at + n,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  EXPECT_TRUE(name.size() == 74 && name.starts_with("s.") && hex(2, 16) && name[18] == '_' &&
              hex(19, 16) && name[35] == '.' && hex(36, 32) && name.ends_with(".index"))
      << name;
  expect_readable_index_set(*indexed.index_set);
  EXPECT_EQ(store.index_files(),
            std::vector<std::string>{indexed.index_set->path.filename().string()});

  // A second indexing of the same span: the new set replaces the old record in one step, and
  // the old file goes once no view can see it.
  StoreIndexer second = store.indexer();
  while (*second.step() == IndexStep::Continue) {}
  ASSERT_TRUE(second.commit());
  const StableSpanModel reindexed = store.current();
  ASSERT_TRUE(reindexed.index_set);
  EXPECT_NE(reindexed.index_set->file_id, indexed.index_set->file_id);
  EXPECT_NE(reindexed.index_set->path, indexed.index_set->path);
  expect_readable_index_set(*reindexed.index_set);
  EXPECT_FALSE(fs::exists(indexed.index_set->path));
  EXPECT_EQ(store.index_files(),
            std::vector<std::string>{reindexed.index_set->path.filename().string()});
}

TEST(SpanIndexCommit, NoDeclaredIndexWritesNothing) {
  SpanStore store({"red one"});
  StoreIndexer i = store.indexer({});
  while (*i.step() == IndexStep::Continue) {}
  ASSERT_TRUE(i.commit());
  EXPECT_FALSE(store.current().index_set);
  EXPECT_TRUE(store.index_files().empty());
}

TEST(SpanIndexCommit, ParallelCommitNeedsEveryPartitionMergedOnce) {
  SpanStore store({"red a", "blue b", "red c", "blue d", "red e"});
  const u128 start = store.span.physical_range.start;
  const u128 end = store.span.physical_range.end;

  // Once the scan has begun the span cannot be handed out any more.
  StoreIndexer begun = store.indexer();
  ASSERT_TRUE(begun.step());
  auto refused = begun.into_parallel(2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), K::InProgress);

  // Committed before every partition was handed out: PartialCommit, then AlreadyComplete.
  {
    StoreIndexer i = store.indexer();
    auto p = i.into_parallel(2);
    ASSERT_TRUE(p);
    EXPECT_TRUE(i.completed());
    ASSERT_TRUE(p->next_partition());
    auto early = p->commit();
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind(), K::PartialCommit);
    auto later = p->commit();
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().kind(), K::AlreadyComplete);
  }

  // More partitions than keys in the range: partitions of length 1.
  const std::uint64_t count = static_cast<std::uint64_t>(end - start) + 5;
  StoreIndexer i = store.indexer();
  auto p = i.into_parallel(count);
  ASSERT_TRUE(p);
  std::vector<std::pair<std::uint64_t, IndexSetBuilder>> computed;
  while (auto next = p->next_partition()) {
    const auto& [range, span] = *next;
    EXPECT_EQ(range.end - range.start, 1u);
    EXPECT_EQ(span, store.span);
    auto part = IndexPartition::open(
        IndexPartitionSpan{StableSpanHandle{span.path, span.file_size, start, end}, 0}, range.start,
        range.end, range.index, kIndexes, nullptr, store.task, store.eval);
    ASSERT_TRUE(part);
    RowCapture row;
    ASSERT_TRUE(part->run_to_completion(row));
    ASSERT_TRUE(row.state) << "partition " << range.index << " emitted no row";
    std::pair<std::uint64_t, IndexSetBuilder> done(row.index, std::move(*row.state));
    computed.push_back(std::move(done));
  }
  ASSERT_EQ(computed.size(), count - 5);

  const std::uint64_t n = computed.size();
  auto out_of_range = p->merge_partition(n, IndexSetBuilder(kIndexes, store.span.file_size, 0));
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().kind(), K::PartitionOutOfRange);
  for (auto& [number, state] : computed) {
    auto merged = p->merge_partition(number, std::move(state));
    ASSERT_TRUE(merged) << merged.error().debug();
  }
  auto twice = p->merge_partition(0, IndexSetBuilder(kIndexes, store.span.file_size, 0));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind(), K::PartitionAlreadyComplete);

  ASSERT_TRUE(p->commit());
  const StableSpanModel indexed = store.current();
  ASSERT_TRUE(indexed.index_set);
  expect_readable_index_set(*indexed.index_set);
  auto again = p->commit();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), K::AlreadyComplete);
}

// A damaged payload marks the scan corrupted and every later step answers Finished: the commit
// refuses, writes nothing, and records the span with the quarantine, which holds it after three.
TEST(SpanIndexCommit, DamagedPayloadIsRefusedAndQuarantined) {
  SpanStore store({"red one", "red two", "red three"}, /*damage_second_payload=*/true);
  StoreMetrics& m = StoreMetrics::get();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::uint64_t recorded = m.stable_span_quarantine.get();
    StoreIndexer i = store.indexer();
    ASSERT_TRUE(i.step());
    auto damaged = i.step();
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().kind(), K::DecompressEvent);
    auto refused = i.commit();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), K::PersistIndex);
    EXPECT_EQ(refused.error().message(), "error attempting to save an index set");
    ASSERT_TRUE(refused.error().cause());
    EXPECT_EQ(refused.error().cause()->message(),
              "could not complete an index over corrupted data");
    EXPECT_EQ(refused.error().to_error().root().category(), ErrorCategory::kCorruption);
    EXPECT_TRUE(i.completed());
    EXPECT_EQ(m.stable_span_quarantine.get() - recorded, 1u);
    EXPECT_FALSE(store.current().index_set);
    EXPECT_TRUE(store.index_files().empty());
  }
  auto guard = store.live->lock_stable_spans();
  EXPECT_TRUE(Quarantine::is_stable_span_quarantined(guard, *store.live, store.span));
}

// A fault at each write, sync and rename under the store directory, one call at a time until
// the commit runs clean: either the commit succeeds with a readable file attached, or it fails
// and the span has no index set and no index or temporary file is left. The file is synced
// before it is renamed into place and the directory synced before the kernel hears of it, so
// each of those steps can refuse the commit on its own.
TEST(SpanIndexCommit, FaultAtEveryWriteSyncAndRenameLeavesNothingBehind) {
  using platform::FaultOp;
  struct Case {
    const char* name;
    FaultOp op;
  };
  const Case cases[] = {
      {"write", FaultOp::kWrite}, {"sync", FaultOp::kSync}, {"rename", FaultOp::kRename}};
  std::map<std::string, std::vector<K>> refusals;
  for (const Case& c : cases) {
    for (std::uint32_t nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(nth));
      SpanStore store({"red one", "blue two", "red three"});
      StoreIndexer i = store.indexer();
      while (*i.step() == IndexStep::Continue) {}
      const std::uint64_t fired = platform::fired_fault_count(c.op);
      std::optional<Result<void, StreamIndexerError>> committed;
      {
        platform::ScopedFault fault(c.op, nth, EIO, store.dir.path.string());
        committed = i.commit();
      }
      const bool hit = platform::fired_fault_count(c.op) != fired;
      const StableSpanModel after = store.current();
      if (*committed) {
        ASSERT_TRUE(after.index_set);
        expect_readable_index_set(*after.index_set);
        EXPECT_EQ(store.index_files(),
                  std::vector<std::string>{after.index_set->path.filename().string()});
      } else {
        EXPECT_TRUE(hit) << committed->error().debug();
        EXPECT_FALSE(after.index_set);
        EXPECT_TRUE(store.index_files().empty());
        refusals[c.name].push_back(committed->error().kind());
      }
      if (!hit) break;
      ASSERT_LT(nth, 50u);
    }
  }
  auto saw = [&](const char* op, K kind) {
    const auto& v = refusals[op];
    return std::find(v.begin(), v.end(), kind) != v.end();
  };
  EXPECT_TRUE(saw("write", K::PersistIndex));
  EXPECT_TRUE(saw("sync", K::PersistIndex));
  EXPECT_TRUE(saw("sync", K::Dirsync));
  EXPECT_TRUE(saw("rename", K::PersistIndex));
}

}  // namespace
}  // namespace oskel::bytes
