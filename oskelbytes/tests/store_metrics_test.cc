/*
 * Pins the store's metric catalogue and checks that counting reaches it. A table of expected
 * names, in catalogue order, is compared with what StoreMetrics lists, and later tests use the
 * same positions as indices into descriptors() and cell(). The tests that count share the
 * process-wide table behind StoreMetrics::get(), so they compare values taken before and after
 * their own counting and make no assumption about the starting value. The one test that expects
 * zeros builds a table of its own. Because one test requires all other cells to stay still, no
 * other thread of the process may count while it runs.
 */
#include "oskel/bytes/store/store_metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "oskel/bytes/persistent/abandon.h"
#include "oskel/bytes/persistent/codec_metrics.h"
#include "oskel/bytes/store/docs/doc_collection_writer.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {
namespace {

using runtime::MetricKind;

// The catalogue as published, position by position.
constexpr std::string_view kNames[] = {
    "STABLE_SPAN_CREATE",
    "STABLE_SPAN_OPEN",
    "STABLE_SPAN_REMOVE",
    "STABLE_SPAN_READ",
    "STABLE_SPAN_READ_CORRUPTED_INDEX_SET",
    "STABLE_SPAN_READ_SKIP",
    "STABLE_SPAN_READ_SPARSE",
    "STABLE_SPAN_QUARANTINE",
    "INGEST_BUF_CREATE",
    "INGEST_BUF_OPEN",
    "INGEST_BUF_REMOVE",
    "INGEST_BUF_QUARANTINE",
    "INGEST_BUF_READ",
    "INGEST_BUF_READ_FAILED_INVALID_FRAME",
    "INGEST_BUF_READ_FAILED_TRUNCATED",
    "INGEST_BUF_WRITE_BEGIN",
    "INGEST_BUF_WRITE_ADD",
    "INGEST_BUF_WRITE_COMMIT",
    "INGEST_BUF_WRITE_ABORT",
    "INGEST_BUF_WRITE_DIRECT_BEGIN",
    "INGEST_BUF_WRITE_DIRECT_COMPLETE",
    "INDEX_SET_CREATE",
    "INDEX_SET_REMOVE",
    "INDEX_SET_OPEN",
    "INDEX_SET_OPEN_UNKNOWN_KIND",
    "INDEX_SET_OPEN_UNSUPPORTED_KIND",
    "INDEX_SET_LOOKUP_MISSING",
    "INDEX_SET_LOOKUP_FAILED",
    "COLUMN_SPAN_CREATE",
    "COLUMN_SPAN_OPEN",
    "COLUMN_SPAN_REMOVE",
    "COLUMN_SPAN_READ",
    "COLUMN_SPAN_QUARANTINE",
    "KEYVALUES_OPEN",
    "KEYVALUES_TRANSACTION_BEGIN",
    "KEYVALUES_TRANSACTION_COMMIT",
    "KEYVALUES_TRANSACTION_ABORT",
    "KEYVALUES_READ",
    "KEYVALUES_READ_FAILED_TRUNCATED",
    "DOCCOLL_CREATE",
    "DOCCOLL_REMOVE",
    "DOCCOLL_CHECKPOINT",
    "DOCCOLL_WRITE_BEGIN",
    "DOCCOLL_WRITE_RECORD_SET",
    "DOCCOLL_WRITE_RECORD_DELETE",
    "DOCCOLL_WRITE_COMMIT",
    "DOCCOLL_WRITE_ABORT",
    "DOCCOLL_READ_BEGIN",
    "DOCCOLL_READ_COMPLETE",
    "STORE_OPEN",
    "STORE_CLOSE",
    "STORE_BECOME_LEADER",
    "STORE_BECOME_LEADER_CALLBACK_FAILED",
    "STORE_BECOME_FOLLOWER",
    "READ_TRANSACTION_BEGIN",
    "READ_TRANSACTION_FORK",
    "READ_TRANSACTION_COMPLETE",
    "READ_TRANSACTION_DIRTY_COMPLETE",
    "WRITE_TRANSACTION_BEGIN",
    "WRITE_TRANSACTION_COMPLETE",
    "WRITE_TRANSACTION_DIRTY_COMPLETE",
    "MAINTENANCE_TRANSACTION_BEGIN",
    "MAINTENANCE_TRANSACTION_BEGIN_FAILED_IN_PROGRESS",
    "MAINTENANCE_TRANSACTION_COMPLETE",
    "MAINTENANCE_TRANSACTION_DIRTY_COMPLETE",
    "MAINTENANCE_TRANSACTION_ADVANCE_GENERATION",
    "STREAM_READER_BEGIN",
    "STREAM_READER_COMPLETE",
    "SERIES_READER_BEGIN",
    "SERIES_READER_COMPLETE",
    "READ_BYTES_COMPRESSED",
    "READ_BYTES_UNCOMPRESSED",
    "READ_RECORD_UNCOMPRESSED",
    "READ_RECORD_SNAPPY",
    "READ_RECORD_JZ",
    "STREAM_WRITER_BEGIN",
    "STREAM_WRITER_ADD",
    "STREAM_WRITER_COMMIT",
    "STREAM_WRITER_ABORT",
    "SERIES_WRITER_BEGIN",
    "SERIES_WRITER_ADD",
    "SERIES_WRITER_COMMIT",
    "SERIES_WRITER_ABORT",
    "WRITE_FAILED_OUTSIDE_RANGE",
    "WRITE_COMMIT_MULTIPLE_BUFS",
    "WRITE_COMMIT_SINGLE_BUF",
    "STREAM_COALESCED_GEN0",
    "STREAM_COALESCED_GEN0_INGEST_BUF",
    "STREAM_COALESCED_GEN1",
    "STREAM_COALESCED_GEN1_INGEST_BUF",
    "SERIES_COALESCED_GEN0",
    "SERIES_COALESCED_GEN0_ABANDON",
    "SERIES_COALESCED_GEN0_INGEST_BUF",
    "SERIES_COALESCED_GEN1",
    "SERIES_COALESCED_GEN1_COLUMN_SPAN",
    "SERIES_COALESCED_GEN1_ABANDON",
    "STREAM_INDEXER_BEGIN_NEW",
    "STREAM_INDEXER_BEGIN_OUTDATED",
    "STREAM_INDEXER_COMMIT",
    "STREAM_INDEXER_ABORT",
    "STREAM_INDEXER_PARTITION_BEGIN",
    "STREAM_INDEXER_PARTITION_COMPLETE",
    "STREAM_INDEXER_PARTITION_MERGE",
    "STREAM_TRUNCATE_INGEST_BUF_REMOVE",
    "STREAM_TRUNCATE_STABLE_SPAN_REMOVE",
    "STREAM_TRUNCATE_STABLE_SPAN_RESIZE",
    "STREAM_TRUNCATE_COMPLETE",
    "SERIES_TRUNCATE_INGEST_BUF_REMOVE",
    "SERIES_TRUNCATE_COLUMN_SPAN_REMOVE",
    "SERIES_TRUNCATE_COLUMN_SPAN_RESIZE",
    "SERIES_TRUNCATE_COMPLETE",
    "STREAM_DELETER_BEGIN",
    "STREAM_DELETER_EXCLUDE_RECORD",
    "STREAM_DELETER_COMPLETE",
    "STREAM_DELETER_ABANDON",
    "STREAM_DELETER_STABLE_SPAN_NO_INDEX_SET",
    "STREAM_DELETER_STABLE_SPAN_CORRUPTED_INDEX_SET",
    "STREAM_DELETER_STABLE_SPAN_SKIP",
    "STREAM_DELETER_STABLE_SPAN_REMOVE",
    "STREAM_DELETER_INGEST_BUF_REMOVE",
    "STREAM_DELETER_INGEST_BUF_CREATE",
    "STREAM_DELETER_STABLE_SPAN_CREATE",
    "STREAM_DELETER_REGION_ALL_RETAINED",
    "STREAM_DELETER_REGION_TRUNCATE",
    "STREAM_COMPRESS_BUILDER_FALLBACK_NO_TRAINER",
    "STREAM_COMPRESS_BUILDER_FALLBACK_TOO_SMALL",
    "STREAM_COMPRESS_BUILDER_FALLBACK_POOR_COVERAGE",
    "STREAM_COMPRESS_BUILDER_JZ",
    "SERIES_COMPRESS_BUILDER_FALLBACK_NO_TRAINER",
    "SERIES_COMPRESS_BUILDER_FALLBACK_TOO_SMALL",
    "SERIES_COMPRESS_BUILDER_FALLBACK_POOR_COVERAGE",
    "SERIES_COMPRESS_BUILDER_JZ",
    "DOCS_COMPRESS_BUILDER_FALLBACK_NO_TRAINER",
    "DOCS_COMPRESS_BUILDER_FALLBACK_TOO_SMALL",
    "DOCS_COMPRESS_BUILDER_FALLBACK_POOR_COVERAGE",
    "DOCS_COMPRESS_BUILDER_JZ",
    "KERNEL_SYNC_LOCK_ACQUIRED",
    "KERNEL_SYNC_LOCK_RELEASED",
    "KERNEL_WRITE_LOCK_ACQUIRED",
    "KERNEL_WRITE_LOCK_RELEASED",
    "KERNEL_MAINTENANCE_LOCK_ACQUIRED",
    "KERNEL_MAINTENANCE_LOCK_RELEASED",
    "KERNEL_METADATA_STORE_CREATE",
    "KERNEL_METADATA_STORE_OPEN",
    "KERNEL_METADATA_STORE_CHECKPOINT",
    "KERNEL_OPERATIONS_EXEC",
    "KERNEL_OPERATIONS_WRITE_METADATA",
    "LEAD_TRANSACTION_BEGIN",
    "LEAD_TRANSACTION_COMPLETE",
    "LEAD_TRANSACTION_DIRTY_COMPLETE",
    "FOLLOW_TRANSACTION_BEGIN",
    "FOLLOW_TRANSACTION_COMPLETE",
    "FOLLOW_TRANSACTION_DIRTY_COMPLETE",
    "REPLICATION_LEADER_BEGIN",
    "REPLICATION_LEADER_FULL_SYNC",
    "REPLICATION_LEADER_COMMIT",
    "REPLICATION_LEADER_ABORT",
    "REPLICATION_FOLLOWER_BEGIN",
    "REPLICATION_FOLLOWER_FULL_SYNC",
    "REPLICATION_FOLLOWER_COMMIT",
    "REPLICATION_FOLLOWER_ABORT",
    "REPLICATION_USE_CHECKPOINTED_INGEST_BUF",
    "REPLICATION_USE_CHECKPOINTED_STABLE_SPAN",
    "REPLICATION_USE_CHECKPOINTED_COLUMN_SPAN",
    "REPLICATION_USE_CHECKPOINTED_INDEX_SET",
    "REPLICATION_APPLY_INGEST_BUF_WRITE_BYTES",
    "REPLICATION_APPLY_STABLE_SPAN_WRITE_BYTES",
    "REPLICATION_APPLY_INDEX_SET_WRITE_BYTES",
    "REPLICATION_APPLY_COLUMN_SPAN_WRITE_BYTES",
    "REPLICATION_APPLY_INGEST_BUF_DELETE",
    "REPLICATION_APPLY_STABLE_SPAN_DELETE",
    "REPLICATION_APPLY_STABLE_SPAN_UPDATE_METADATA",
    "REPLICATION_APPLY_INDEX_SET_DELETE",
    "REPLICATION_APPLY_COLUMN_SPAN_DELETE",
    "PARAMS_WRITE_BEGIN",
    "PARAMS_WRITE_SET_VALUE",
    "PARAMS_WRITE_COMMIT",
    "PARAMS_WRITE_ABORT",
};
// Ties the expected names to the catalogue size at compile time. Adding a counter to the catalogue
// without adding its name above stops the build here, before any test could index kNames past its
// end.
static_assert(std::size(kNames) == StoreMetrics::kCatalogueSize);

// Walks the listing by position and compares name, kind and the form of the description with the
// expected table. Order is part of the check: two counters that swap places fail here even though
// the set of names is unchanged.
TEST(StoreMetrics, ListsTheWholeCatalogueInOrder) {
  const auto listed = StoreMetrics::descriptors();
  // Fatal on purpose, since the loop below uses the listing's length to index kNames; a longer
  // listing would read past that array. The literal also pins the published count, which the
  // comparison of kNames with kCatalogueSize alone would let drift if both changed together.
  ASSERT_EQ(listed.size(), 178u);
  // Collects the names met so far. It finds duplicates inside the loop and, after it, answers
  // whether the engine's counter slipped into the listing.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].name, kNames[i]) << "position " << i;
    EXPECT_EQ(listed[i].kind, MetricKind::kCounter) << kNames[i];
    // insert() returns a pair whose second is false when the name was already in the set, so a
    // repeated name is reported at its second position.
    EXPECT_TRUE(seen.insert(listed[i].name).second) << "listed twice: " << listed[i].name;
    // One sentence: a capital first, a full stop last.
    const std::string_view d = listed[i].description;
    // front() and back() on an empty view are undefined, so the length is asserted first and a
    // failure leaves the test. Two characters are the least that can hold both a capital and a
    // full stop.
    ASSERT_GE(d.size(), 2u) << kNames[i];
    EXPECT_TRUE(d.front() >= 'A' && d.front() <= 'Z') << kNames[i] << ": " << d;
    EXPECT_EQ(d.back(), '.') << kNames[i] << ": " << d;
  }
  // The engine's own partition counter lives in this table but is listed with the engine's
  // metrics, not here.
  EXPECT_FALSE(seen.contains("INDEXER_EXECUTE_PARALLEL_PARTITION"));
}

// Every counter of the table is in the listing, but for that one engine counter: a cell added
// to the table without a place in the catalogue would never be listed.
TEST(StoreMetrics, EveryCellButTheEnginesOneIsListed) {
  // Compares sizes instead of walking members: the struct must take exactly the room of the listed
  // counters plus one SharedCounter. One more counter in the struct, or any padding, makes the
  // left side larger; a cell removed from the struct while kCatalogueSize stays the same makes it
  // smaller.
  EXPECT_EQ(sizeof(StoreMetrics), StoreMetrics::kCatalogueSize * sizeof(StoreCounter) +
                                      sizeof(StoreMetrics::SharedCounter));
}

// Spot-checks the wording of descriptions at chosen positions. Texts are compared in full,
// including their grammar, so rewording a description in the catalogue must be matched here.
TEST(StoreMetrics, DescriptionsAsPublished) {
  struct Case {
    // Zero-based index into the listing, the same numbering as kNames: position 0 is
    // STABLE_SPAN_CREATE and 177 is PARAMS_WRITE_ABORT.
    std::size_t position;
    std::string_view name;
    std::string_view description;
  };
  const Case cases[] = {
      {0, "STABLE_SPAN_CREATE", "A complete stable span was built."},
      {13, "INGEST_BUF_READ_FAILED_INVALID_FRAME",
       "An ingest buf read operation encountered corrupt data and terminated early."},
      {25, "INDEX_SET_OPEN_UNSUPPORTED_KIND",
       "A persistent index set contained an index with a known, but unsupported kind."},
      {43, "DOCCOLL_WRITE_RECORD_SET",
       "The number of document collection set operations performed (committed and aborted)."},
      {62, "MAINTENANCE_TRANSACTION_BEGIN_FAILED_IN_PROGRESS",
       "A maintenance transaction could not be started because one was already running."},
      {85, "WRITE_COMMIT_SINGLE_BUF", "A writer committed a single ingest buffers."},
      {91, "SERIES_COALESCED_GEN0_ABANDON",
       "Abandoned an attempt to coalesce ingest bufs into a new column span."},
      {117, "STREAM_DELETER_STABLE_SPAN_SKIP",
       "A stable span was skipped, its data being fully retained because it contained no index "
       "hits."},
      {126, "STREAM_COMPRESS_BUILDER_FALLBACK_POOR_COVERAGE",
       "A new file used fallback compression because the estimated dictionary coverage is too "
       "small."},
      {129, "SERIES_COMPRESS_BUILDER_FALLBACK_TOO_SMALL",
       "A new file used fallback compression because its estimated size is too small."},
      {132, "DOCS_COMPRESS_BUILDER_FALLBACK_NO_TRAINER",
       "A new file used fallback compression because no dictionary trainer is available."},
      {135, "DOCS_COMPRESS_BUILDER_JZ", "A new file used dictionary compression."},
      {141, "KERNEL_MAINTENANCE_LOCK_RELEASED",
       "The number of times the maintenance lock was released."},
      {138, "KERNEL_WRITE_LOCK_ACQUIRED", "The number of times the write lock was acquired."},
      {147, "LEAD_TRANSACTION_BEGIN", "A `LeadTransaction` was created."},
      {152, "FOLLOW_TRANSACTION_DIRTY_COMPLETE",
       "A `FollowTransaction` was dropped without being explicitly completed."},
      {153, "REPLICATION_LEADER_BEGIN", "A replication exchange was started."},
      {158, "REPLICATION_FOLLOWER_FULL_SYNC", "A replication requires a full-sync."},
      {160, "REPLICATION_FOLLOWER_ABORT", "A replication exchange was aborted."},
      {172, "REPLICATION_APPLY_INDEX_SET_DELETE", "A replication deleted an index set."},
      {175, "PARAMS_WRITE_SET_VALUE", "The number of parameter values updated."},
  };
  const auto listed = StoreMetrics::descriptors();
  for (const Case& c : cases) {
    // Checking the name next to the text tells a moved counter from a reworded one: if a counter
    // is inserted earlier in the catalogue, the name check fails as well as the description.
    EXPECT_EQ(listed[c.position].name, c.name);
    EXPECT_EQ(listed[c.position].description, c.description) << c.name;
  }
}

// A table that nothing has counted yet lists 178 zero counters.
TEST(StoreMetrics, AFreshTableListsZeros) {
  // A separate instance, not the table behind get(). That one keeps whatever earlier tests in the
  // same process have counted, so zeros could not be expected of it.
  const auto fresh = std::make_unique<StoreMetrics>();
  // listing() reads this instance, whereas the static descriptors() used by the other tests
  // reports the shared table.
  const auto listed = fresh->listing();
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].name, kNames[i]);
    EXPECT_EQ(listed[i].value, 0u) << kNames[i];
    EXPECT_EQ(listed[i].kind, MetricKind::kCounter);
  }
}

// Counting by field and by position reaches the same cell, by one or by an amount, and touches
// no other cell.
TEST(StoreMetrics, CountingRaisesOneCell) {
  StoreMetrics& m = StoreMetrics::get();
  // Pairs a counter's named field with its catalogue position and the amount to add, so that both
  // ways of reaching it can be compared by address.
  struct Case {
    StoreCounter* cell;
    std::size_t position;
    std::uint64_t amount;
  };
  const Case cases[] = {
      {&m.stable_span_create, 0, 1},
      {&m.read_bytes_compressed, 70, 4096},
      {&m.stream_deleter_exclude_record, 112, 17},
      {&m.replication_apply_column_span_write_bytes, 168, 65536},
      {&m.params_write_abort, 177, 1},
  };
  for (const Case& c : cases) {
    // Address equality shows that the position and the field name mean one object. It is fatal
    // because the value checks that follow would say nothing useful about a mismatched pair.
    ASSERT_EQ(&StoreMetrics::cell(c.position), c.cell) << kNames[c.position];
    // Both listings are taken as values around the add, so the comparison works from any starting
    // count. For READ_BYTES_COMPRESSED at position 70, a start of v must end at v + 4096.
    const auto before = StoreMetrics::descriptors();
    c.cell->add(c.amount);
    const auto after = StoreMetrics::descriptors();
    EXPECT_EQ(after[c.position].value, before[c.position].value + c.amount) << kNames[c.position];
    // Nothing else counts while this test runs: every other cell is unchanged.
    for (std::size_t i = 0; i < after.size(); ++i) {
      if (i != c.position) {
        EXPECT_EQ(after[i].value, before[i].value) << kNames[i];
      }
    }
  }
  // Valid positions run from 0 to 177, so the catalogue size, 178, is the first one out of range.
  // cell() answers it with a Panic exception instead of a reference.
  EXPECT_THROW(StoreMetrics::cell(StoreMetrics::kCatalogueSize), Panic);
}

// The persistent layer's short names are the catalogue's cells, not cells of their own: what
// they count is what the listing shows.
TEST(StoreMetrics, PersistentLayerNamesAreCatalogueCells) {
  StoreMetrics& m = StoreMetrics::get();
  CodecMetrics& codec = CodecMetrics::get();
  // Compares addresses, not values: two separate counters that both happened to stand at zero
  // would pass a comparison of values.
  EXPECT_EQ(&codec.read_bytes_compressed, &StoreMetrics::cell(70));
  EXPECT_EQ(&codec.read_bytes_uncompressed, &StoreMetrics::cell(71));
  EXPECT_EQ(&codec.read_record_uncompressed, &StoreMetrics::cell(72));
  EXPECT_EQ(&codec.read_record_snappy, &StoreMetrics::cell(73));
  EXPECT_EQ(&codec.read_record_jz, &StoreMetrics::cell(74));
  CompressDecisionMetrics& choice = CompressDecisionMetrics::get();
  // Samples one cell from each of the three groups (stream, series and docs) at positions 124, 131
  // and 134, so a group bound to the wrong run of four cells shows up.
  EXPECT_EQ(&choice.stream_fallback_no_trainer, &StoreMetrics::cell(124));
  EXPECT_EQ(&choice.series_jz, &StoreMetrics::cell(131));
  EXPECT_EQ(&choice.docs_fallback_poor_coverage, &StoreMetrics::cell(134));
  // These two metrics are reached through free functions that return a reference, so taking the
  // address of the result names the counter itself.
  EXPECT_EQ(&doccoll_write_record_set_metric(), &m.doccoll_write_record_set);
  EXPECT_EQ(&series_coalesced_gen0_abandon_metric(), &m.series_coalesced_gen0_abandon);

  // After the address checks, one count made through the codec's name is followed to the listing.
  // The starting value is read first because other tests may already have raised this cell.
  const auto before = StoreMetrics::descriptors()[70].value;
  codec.read_bytes_compressed.add(123);
  EXPECT_EQ(StoreMetrics::descriptors()[70].value, before + 123);
}

// Several threads count while another lists: no count is lost, and no listing shows a smaller
// value than an earlier one.
TEST(StoreMetrics, ConcurrentCountingAndListing) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  // Two cells are counted at once, one through its field and the default step, the other through
  // its position and an explicit amount, so both paths run under contention.
  constexpr std::size_t kOne = 138;    // KERNEL_WRITE_LOCK_ACQUIRED, by one
  constexpr std::size_t kAmount = 71;  // READ_BYTES_UNCOMPRESSED, by 5
  // Baseline for the totals at the end. It is taken before any thread starts, so every count made
  // by the workers falls between start and end.
  const auto start = StoreMetrics::descriptors();
  std::atomic<bool> done{false};
  // The lister only records that a value went down; the check is made on the main thread after the
  // join.
  std::atomic<int> decreases{0};
  std::thread lister([&] {
    // Each listing is compared with the one before it, cell by cell. Counters only grow here, so a
    // smaller value would mean that a listing read a torn or stale count.
    auto last = StoreMetrics::descriptors();
    while (!done.load()) {
      const auto now = StoreMetrics::descriptors();
      for (std::size_t i = 0; i < now.size(); ++i) {
        if (now[i].value < last[i].value) decreases.fetch_add(1);
      }
      last = now;
    }
  });
  // The lister is started before the counting threads, so its listings can overlap their work. How
  // many it takes depends on scheduling, and the test sets no minimum.
  std::vector<std::thread> counters;
  for (int t = 0; t < kThreads; ++t) {
    // The lambda captures nothing: kRounds and kAmount are constexpr, so their values can be used
    // inside it without a capture.
    counters.emplace_back([] {
      for (int r = 0; r < kRounds; ++r) {
        StoreMetrics::get().kernel_write_lock_acquired.add();
        StoreMetrics::cell(kAmount).add(5);
      }
    });
  }
  for (auto& t : counters) t.join();
  // Set only after all counting threads are joined, so the lister keeps going for as long as
  // anyone counts. Joining the lister before setting the flag would wait forever.
  done.store(true);
  lister.join();
  const auto end = StoreMetrics::descriptors();
  // 4 threads of 20000 rounds give 80000 here and, at 5 a round, 400000 for the other cell. Exact
  // equality catches a lost increment as well as a doubled one.
  EXPECT_EQ(end[kOne].value - start[kOne].value, std::uint64_t{kThreads} * kRounds);
  EXPECT_EQ(end[kAmount].value - start[kAmount].value, std::uint64_t{kThreads} * kRounds * 5);
  EXPECT_EQ(decreases.load(), 0);
}

}  // namespace
}  // namespace oskel::bytes
