#include <gtest/gtest.h>

#include "kv_test_support.h"

#include <array>
#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <random>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "oskel/bytes/store/metadata/metadata.h"
#include "oskel/bytes/store/metadata/migrations.h"
#include "oskel/bytes/store/metadata/store_params.h"
#include "oskel/bytes/store/store_error.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/platform/fault.h"

namespace oskel::bytes {
namespace {

using namespace kvtest;
using platform::FaultOp;

FileId id_of(std::uint8_t b) {
  FileId id{};
  id.bytes.fill(b);
  return id;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

void touch(const fs::path& p, std::string_view text = "x") { std::ofstream(p) << text; }

// Writes a metadata generation file by hand holding exactly `pairs`.
void write_store(const fs::path& path, const std::vector<std::pair<StoreKey, Bytes>>& pairs) {
  auto store = KeyValueStore::create(path);
  ASSERT_TRUE(store);
  auto txn = store->begin();
  for (const auto& [k, v] : pairs) ASSERT_TRUE(txn->put(k.as_bytes(), v));
  ASSERT_TRUE(txn->partial_complete());
  txn->full_complete();
}

std::vector<std::pair<StoreKey, Bytes>> current_store_pairs() {
  std::vector<std::pair<StoreKey, Bytes>> pairs = {
      {MetadataKey::version(), encode_metadata_u64(1)},
      {StoreKey::from_bytes(kMaxBufOrderingKey), encode_metadata_u64(4)},
  };
  return pairs;
}

TEST(MetadataRecovery, NewStoreHoldsTheVersionAndEveryParameter) {
  TempDir dir;
  StoreFiles files{dir.path, "s"};
  auto& m = StoreMetrics::get();
  const auto opens = m.store_open.get(), creates = m.kernel_metadata_store_create.get(),
             checkpoints = m.kernel_metadata_store_checkpoint.get();
  auto md = Metadata::recover(files, StoreParams{});
  ASSERT_TRUE(md) << md.error().full_message();
  EXPECT_EQ(m.store_open.get(), opens + 1);
  EXPECT_EQ(m.kernel_metadata_store_create.get(), creates + 1);
  EXPECT_EQ(m.kernel_metadata_store_checkpoint.get(), checkpoints);
  EXPECT_EQ(names_in(dir.path), std::set<std::string>{"s.1.metadata"});
  EXPECT_EQ(md->values().size(), 21u);
  EXPECT_EQ(md->read_version(), 1u);
  std::size_t consts = 0;
  for (const auto& [k, v] : md->values()) consts += k.as_view().starts_with("const-");
  EXPECT_EQ(consts, 20u);
  EXPECT_EQ(*StoreParams::read_all(*md), StoreParams{});
  EXPECT_EQ(*md->store_path(), dir / "s.1.metadata");
  // The next checkpoint continues the generation count.
  ASSERT_TRUE(md->checkpoint());
  EXPECT_EQ(names_in(dir.path), std::set<std::string>{"s.2.metadata"});
}

TEST(MetadataRecovery, LaterGenerationsGoToJunkAndTheSmallestContinues) {
  TempDir dir;
  StoreFiles files{dir.path, "s"};
  write_store(dir / "s.3.metadata", current_store_pairs());
  write_store(dir / "s.5.metadata", {});
  auto md = Metadata::recover(files, StoreParams{});
  ASSERT_TRUE(md) << md.error().full_message();
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"s.2.metadata", "s.5.metadata.0.junk"}));
  EXPECT_EQ(*md->store_path(), dir / "s.2.metadata");
  EXPECT_EQ(md->read_max_buf_ordering(), 4u);
  // Only stem.0.metadata: the name stays and each checkpoint removes the one before.
  TempDir zero;
  write_store(zero / "s.0.metadata", current_store_pairs());
  ASSERT_TRUE(Metadata::recover(StoreFiles{zero.path, "s"}, StoreParams{}));
  EXPECT_EQ(names_in(zero.path), std::set<std::string>{"s.2.metadata"});
}

TEST(MetadataRecovery, NamesThatAreNotGenerationsAreLeftAlone) {
  TempDir dir;
  StoreFiles files{dir.path, "s"};
  const std::set<std::string> strays = {
      "s.x.metadata", "s.-1.metadata", "s.18446744073709551616.metadata", "s.2.metadata.bak",
      "s.4.metadata.0.junk", "t.1.metadata", "s.1.metadatas",
      // The generation file of store "s.b", which shares this directory.
      "s.b.1.metadata"};
  for (const auto& n : strays) touch(dir / n);
  fs::create_directory(dir / "s.3.metadata");
  // "+7" and "007" are both generation 7; of the two the one listed last takes part.
  write_store(dir / "s.+7.metadata", {});
  write_store(dir / "s.007.metadata", current_store_pairs());
  auto listed = StoreDirectory::list(files);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().generation, 7u);
  EXPECT_EQ(listed->front().path, dir / "s.007.metadata");  // listed by name: "+" before "0"
  auto md = Metadata::recover(files, StoreParams{});
  ASSERT_TRUE(md) << md.error().full_message();
  auto after = names_in(dir.path);
  for (const auto& n : strays) EXPECT_TRUE(after.contains(n)) << n;
  EXPECT_TRUE(after.contains("s.+7.metadata"));
  EXPECT_TRUE(after.contains("s.2.metadata"));
  EXPECT_TRUE(fs::is_directory(dir / "s.3.metadata"));
  auto missing = Metadata::recover(StoreFiles{dir / "nope", "s"}, StoreParams{});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kStoreDomain, static_cast<int>(StoreError::Kind::OpenFileSet)));
}

TEST(MetadataRecovery, AFailedMoveToJunkDoesNotStopTheOpen) {
  TempDir dir;
  StoreFiles files{dir.path, "s"};
  write_store(dir / "s.1.metadata", current_store_pairs());
  write_store(dir / "s.2.metadata", {});
  {
    platform::ScopedFault fault(FaultOp::kRename, 1, EBUSY, "s.2.metadata");
    auto md = Metadata::recover(files, StoreParams{});
    ASSERT_TRUE(md) << md.error().full_message();
  }
  // The first name was refused; the next counter took it aside.
  EXPECT_TRUE(names_in(dir.path).contains("s.2.metadata.1.junk"));
}

// The old record forms, written by hand, all brought to the current forms in one open.
TEST(MetadataRecovery, MigratesEveryOldForm) {
  TempDir dir;
  StoreFiles files{dir.path, "s"};
  touch(dir / "old.span", "0123456789");
  StreamBufMetadata001 four{5, "four.tick", MetadataDuration{7, 8}, 3, std::nullopt};
  StreamBufMetadata001 five{6, "five.tick", std::nullopt, 9, 42};
  StreamSpanMetadata001 span2{10, 20, 10, 20, "two.span", id_of(0x77), 99, 12};
  StreamSpanMetadata current_span{1, 2, 1, 2, "cur.span", std::nullopt, 1, 1, std::nullopt};
  StreamBufMetadata current_buf{1, "cur.tick", std::nullopt, 5, std::nullopt, std::nullopt};
  const std::vector<std::pair<StoreKey, Bytes>> pairs = {
      {MetadataKey::record("igstbuf-", id_of(1)), IngestBufMetadata001{11, "ig.tick"}.encode()},
      {MetadataKey::record("instbuf-", id_of(2)), four.encode(false)},
      {MetadataKey::record("strmbuf-", id_of(3)), five.encode(true)},
      {MetadataKey::record("sersbuf-", id_of(4)), four.encode(false)},
      {MetadataKey::record("srisbuf-", id_of(5)), five.encode(true)},
      {MetadataKey::record("stblspn-", id_of(6)),
       StableSpanMetadata001{10, 20, "old.span", id_of(0x66)}.encode()},
      {MetadataKey::record("stblsp2-", id_of(7)), span2.encode()},
      {MetadataKey::record("strmbf2-", id_of(8)), current_buf.encode()},
      {MetadataKey::record("stblsp3-", id_of(9)), current_span.encode()},
      {MetadataKey::record("indxset-", id_of(0x77)), encode_metadata_string("kept.index")},
      {MetadataKey::record("indxset-", id_of(0x78)), encode_metadata_string("orphan.index")},
      // A key of another length under an old prefix is never converted.
      {StoreKey::from_bytes(std::string("sersbuf-") + std::string(15, 'k')), four.encode(false)},
  };
  write_store(dir / "s.0.metadata", pairs);
  touch(files.metadata_backup_path(0), "an older backup");
  auto md = Metadata::recover(files, StoreParams{});
  ASSERT_TRUE(md) << md.error().full_message();

  std::set<std::string> prefixes;
  for (const auto& [k, v] : md->values()) prefixes.insert(std::string(k.as_view().substr(0, 8)));
  EXPECT_EQ(prefixes, (std::set<std::string>{"indxset-", "metaver-", "sersbuf-", "srisbf2-",
                                             "stblsp3-", "store-ma", "strmbf2-"}));
  EXPECT_EQ(md->read_version(), 1u);
  // "initial_sequence_number" ran before the clean-up, over the records current at that point:
  // the one under "strmbf2-" (5) and the converted "igstbuf-" record (0).
  EXPECT_EQ(md->read_max_buf_ordering(), 5u);
  // The backup is a copy of the file as it was after the first three steps.
  ASSERT_TRUE(fs::exists(files.metadata_backup_path(0)));
  auto backup = Metadata::open(files.metadata_backup_path(0), std::nullopt);
  ASSERT_TRUE(backup) << backup.error().full_message();
  EXPECT_TRUE(backup->get_committed(MetadataKey::record("instbuf-", id_of(2))));
  EXPECT_FALSE(backup->get_committed(MetadataKey::record("igstbuf-", id_of(1))));

  auto buf = [&](std::string_view prefix, std::uint8_t id) {
    const Bytes* v = md->get_committed(MetadataKey::record(prefix, id_of(id)));
    return v ? std::optional(*StreamBufMetadata::decode(*v)) : std::nullopt;
  };
  // "clean_v1_meta" dropped the records current before it, the converted "igstbuf-" one too.
  EXPECT_FALSE(buf("strmbf2-", 1));
  EXPECT_FALSE(buf("strmbf2-", 8));
  EXPECT_EQ(buf("strmbf2-", 2), (StreamBufMetadata{5, "four.tick", MetadataDuration{7, 8}, 3,
                                                   std::nullopt, std::nullopt}));
  // The converted write head is dropped, whatever the old record held.
  EXPECT_EQ(buf("strmbf2-", 3),
            (StreamBufMetadata{6, "five.tick", std::nullopt, 9, std::nullopt, std::nullopt}));
  EXPECT_EQ(buf("srisbf2-", 4)->file_name, "four.tick");
  EXPECT_EQ(buf("srisbf2-", 5)->write_head, std::nullopt);

  auto batch = md->begin_batch();
  ASSERT_TRUE(batch);
  EXPECT_FALSE(batch->get_stream_span(id_of(9)));
  EXPECT_FALSE(batch->get_stream_span(id_of(6)));  // converted, then cleaned
  EXPECT_EQ(batch->get_stream_span(id_of(7)),
            (StreamSpanMetadata{10, 20, 10, 20, "two.span", id_of(0x77), 99, 12, std::nullopt}));
  EXPECT_TRUE(md->get_decoded(MetadataKey::record("indxset-", id_of(0x77))));
  EXPECT_FALSE(md->get_decoded(MetadataKey::record("indxset-", id_of(0x78))));
}

TEST(MetadataRecovery, StableSpanConversionTakesTheFileSize) {
  TempDir dir;
  StoreFiles files{dir.path, "s"};
  auto pairs = current_store_pairs();
  pairs.emplace_back(MetadataKey::record("stblspn-", id_of(6)),
                     StableSpanMetadata001{10, 20, "old.span", id_of(0x66)}.encode());
  write_store(dir / "s.0.metadata", pairs);
  // The span file is missing: the step fails with I/O naming it, and converts nothing.
  auto failed = Metadata::recover(files, StoreParams{});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(kStoreDomain, static_cast<int>(StoreError::Kind::Migrate)));
  EXPECT_EQ(failed.error().message(), "failed to apply metadata migration");
  EXPECT_EQ(failed.error().cause().message(),
            "I/O for migration `stable_span_physical_range` failed");
  EXPECT_NE(failed.error().full_message().find("old.span"), std::string::npos);
  touch(dir / "old.span", "0123456789");
  auto md = Metadata::recover(files, StoreParams{});
  ASSERT_TRUE(md) << md.error().full_message();
  auto batch = md->begin_batch();
  EXPECT_EQ(batch->get_stream_span(id_of(6)),
            (StreamSpanMetadata{10, 20, 10, 20, "old.span", id_of(0x66), 10, 0, std::nullopt}));
}

// A failing step leaves the earlier steps committed; the reopen finishes only what is left.
TEST(MetadataRecovery, AFailedMigrationReopensAndRepeatsOnlyUnfinishedSteps) {
  TempDir dir;
  StoreFiles files{dir.path, "s"};
  StreamBufMetadata001 four{5, "four.tick", std::nullopt, 3, std::nullopt};
  write_store(
      dir / "s.0.metadata",
      {{MetadataKey::record("igstbuf-", id_of(1)), IngestBufMetadata001{11, "ig.tick"}.encode()},
       {MetadataKey::record("sersbuf-", id_of(2)), four.encode(false)}});
  {
    // The backup's copy fails.
    platform::ScopedFault fault(FaultOp::kWrite, 1, EIO, ".bak");
    auto failed = Metadata::recover(files, StoreParams{});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().cause().message(), "I/O for migration `backup` failed");
  }
  auto live = StoreDirectory::list(files);
  ASSERT_EQ(live->size(), 1u);
  {
    auto md = Metadata::open(live->front().path, std::nullopt);
    ASSERT_TRUE(md);
    EXPECT_FALSE(md->get_committed(MetadataKey::record("igstbuf-", id_of(1))));
    EXPECT_TRUE(md->get_committed(MetadataKey::record("strmbf2-", id_of(1))));
    EXPECT_TRUE(md->get_committed(kMaxBufOrderingKey));
    EXPECT_FALSE(md->read_version());
    EXPECT_TRUE(md->get_committed(MetadataKey::record("sersbuf-", id_of(2))));
  }
  const auto commits = StoreMetrics::get().keyvalues_transaction_commit.get();
  auto md = Metadata::recover(files, StoreParams{});
  ASSERT_TRUE(md) << md.error().full_message();
  // backup and series_buf_write_head; "initial_sequence_number" wrote 0 and computes it again.
  EXPECT_EQ(StoreMetrics::get().keyvalues_transaction_commit.get(), commits + 3);
  EXPECT_EQ(md->read_version(), 1u);
  EXPECT_TRUE(md->get_committed(MetadataKey::record("srisbf2-", id_of(2))));
  // A current store: no step begins a batch.
  md = fail(Error::generic("closed"));
  const auto before = StoreMetrics::get().keyvalues_transaction_commit.get();
  md = Metadata::recover(files, StoreParams{});
  ASSERT_TRUE(md);
  EXPECT_EQ(StoreMetrics::get().keyvalues_transaction_commit.get(), before + 1);  // max ordering 0
}

TEST(MetadataRecovery, InitialSequenceNumberTakesTheLargestOrdering) {
  struct Case {
    std::vector<std::uint64_t> orderings;
    std::uint64_t want;
  };
  const Case cases[] = {{{3, 9, 5}, 9}, {{}, 0}};
  for (const auto& c : cases) {
    TempDir dir;
    std::vector<std::pair<StoreKey, Bytes>> pairs = {
        {MetadataKey::version(), encode_metadata_u64(1)}};
    std::uint8_t id = 1;
    for (std::uint64_t o : c.orderings) {
      StreamBufMetadata r;
      r.file_name = "b.tick";
      r.order_within_tick = o;
      pairs.emplace_back(MetadataKey::record("strmbf2-", id_of(id++)), r.encode());
    }
    write_store(dir / "s.0.metadata", pairs);
    auto md = Metadata::recover(StoreFiles{dir.path, "s"}, StoreParams{});
    ASSERT_TRUE(md) << md.error().full_message();
    ASSERT_TRUE(md->get_committed(kMaxBufOrderingKey));
    EXPECT_EQ(md->read_max_buf_ordering(), c.want);
  }
  // A current store: the whole sequence begins no batch.
  TempDir dir;
  write_store(dir / "s.0.metadata", current_store_pairs());
  const auto begins = StoreMetrics::get().keyvalues_transaction_begin.get();
  auto md = Metadata::recover(StoreFiles{dir.path, "s"}, StoreParams{});
  ASSERT_TRUE(md);
  EXPECT_EQ(StoreMetrics::get().keyvalues_transaction_begin.get(), begins);
  // The prefix scan of stable spans holds only them, in id order.
  auto batch = md->begin_batch();
  StreamSpanMetadata s{1, 2, 3, 4, "s.span", std::nullopt, 5, 6, std::nullopt};
  for (std::uint8_t i : {9, 2, 5})
    batch->put_stable_span(MetadataKey::record("stblsp3-", id_of(i)), s);
  batch->put_index_set(id_of(1), "i.index");
  batch->put_buf_record(MetadataKey::record("strmbf2-", id_of(1)), StreamBufMetadata{});
  ASSERT_TRUE(std::move(*batch).commit());
  std::vector<FileId> ids;
  for (const auto& [k, v] : md->scan_prefix("stblsp3-")) ids.push_back(*MetadataKey::file_id(k));
  EXPECT_EQ(ids, (std::vector<FileId>{id_of(2), id_of(5), id_of(9)}));
}

// A value that passed the file's checksums but does not decode fails the open naming its key (it
// used to stop the program at every open); the same key with a valid value is left alone.
TEST(MetadataRecovery, UndecodableValuesFailTheOpenNamingTheKey) {
  const std::string odd_key = std::string("sersbuf-") + std::string(15, 'k');
  struct Case {
    StoreKey key;
    Bytes value;
  };
  const Case cases[] = {
      {StoreKey::from_bytes(odd_key), Bytes{1, 2, 3}},
      {MetadataKey::record("stblsp3-", id_of(1)), Bytes(89, 0)},  // one byte short
      {MetadataKey::record("strmbf2-", id_of(1)), Bytes(10, 0)},
      {StoreKey::from_bytes(kReplicationGroupKey), Bytes(24, 0)},
      {StoreKey::from_bytes(kClusterGenerationKey), Bytes(3, 0)},
      {MetadataKey::version(), Bytes(2, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(metadata_key_text(c.key.as_bytes()));
    TempDir dir;
    StoreFiles files{dir.path, "s"};
    write_store(dir / "s.0.metadata", {{c.key, c.value}});
    auto md = Metadata::recover(files, StoreParams{});
    ASSERT_FALSE(md);
    EXPECT_TRUE(md.error().is(kStoreDomain, static_cast<int>(StoreError::Kind::OpenMetadataStore)));
    EXPECT_NE(md.error().full_message().find(metadata_key_text(c.key.as_bytes())),
              std::string::npos)
        << md.error().full_message();
  }
  TempDir dir;
  write_store(dir / "s.0.metadata",
              {{StoreKey::from_bytes(odd_key),
                StreamBufMetadata001{1, "a", std::nullopt, 2, std::nullopt}.encode(false)}});
  auto md = Metadata::recover(StoreFiles{dir.path, "s"}, StoreParams{});
  ASSERT_TRUE(md) << md.error().full_message();
  EXPECT_TRUE(md->get_committed(StoreKey::from_bytes(odd_key)));
}

// What a reopen finds after an I/O failure at any write, sync or rename: every batch whose
// commit returned, and nothing of a batch whose commit failed but partly.
struct Model {
  std::map<std::string, std::string> committed;
};

Result<void> commit_pair(Metadata& md, int n) {
  auto batch = OSKEL_TRY(md.begin_batch());
  for (char side : {'a', 'b'}) {
    const std::string key = "test-" + std::to_string(n) + side;
    batch.insert({StoreKey::from_bytes(key), Bytes(40, static_cast<std::uint8_t>(n))});
  }
  return std::move(batch).commit();
}

void expect_whole_batches(const Metadata& md, int returned, int attempted) {
  for (int n = 0; n <= attempted; ++n) {
    const bool a = md.get_committed("test-" + std::to_string(n) + "a");
    const bool b = md.get_committed("test-" + std::to_string(n) + "b");
    EXPECT_EQ(a, b) << "batch " << n << " half applied";
    if (n < returned) {
      EXPECT_TRUE(a) << "batch " << n << " lost";
    }
  }
}

// Every open of an existing store writes a checkpoint; a disk without room for it leaves the
// metadata answering reads and refusing writes, saying why, instead of a store that cannot open.
TEST(MetadataRecovery, NoRoomForTheCheckpointOpensReadOnly) {
  TempDir dir;
  StoreFiles files{dir.path, "s"};
  {
    // A commit after the creation: the next checkpoint is written, not just renamed.
    auto md = Metadata::recover(files, StoreParams{});
    ASSERT_TRUE(md);
    auto batch = md->begin_batch();
    ASSERT_TRUE(batch);
    batch->put_version(1);
    ASSERT_TRUE(std::move(*batch).commit());
  }
  {
    platform::ScopedFault full(FaultOp::kWrite, 1, ENOSPC, ".metadata");
    auto md = Metadata::recover(files, StoreParams{});
    ASSERT_TRUE(md) << md.error().full_message();
    EXPECT_TRUE(md->read_only());
    EXPECT_EQ(md->read_version(), 1u);
    auto batch = md->begin_batch();
    ASSERT_FALSE(batch);
    const std::string text = batch.error().full_message();
    EXPECT_NE(text.find("opened read-only"), std::string::npos) << text;
    EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
    EXPECT_FALSE(md->checkpoint());
  }
  auto md = Metadata::recover(files, StoreParams{});
  ASSERT_TRUE(md) << md.error().full_message();
  EXPECT_FALSE(md->read_only());
  EXPECT_TRUE(md->begin_batch());
}

TEST(MetadataCrashSafety, FaultsInCommitsCheckpointsAndRecovery) {
  for (FaultOp op : {FaultOp::kWrite, FaultOp::kSync, FaultOp::kRename}) {
    for (bool checkpoint : {false, true}) {
      for (std::uint32_t nth = 1; nth < 40; ++nth) {
        SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(op) << " checkpoint "
                                        << checkpoint << " nth " << nth);
        TempDir dir;
        StoreFiles files{dir.path, "s"};
        int returned = 0;
        {
          auto md = Metadata::recover(files, StoreParams{});
          ASSERT_TRUE(md);
          ASSERT_TRUE(commit_pair(*md, returned++));
          // Up to the commit whose count reaches the checkpoint policy.
          if (checkpoint) {
            while (md->commits_since_checkpoint() + 1 < Metadata::kCheckpointThreshold) {
              ASSERT_TRUE(commit_pair(*md, returned++));
            }
          }
          const auto fired = platform::fired_fault_count(op);
          bool ok;
          {
            platform::ScopedFault fault(op, nth, EIO, dir.path.string());
            ok = commit_pair(*md, returned).has_value();
          }
          if (ok) ++returned;
          const bool hit = platform::fired_fault_count(op) != fired;
          // A plain commit renames nothing; every other case has a first operation to fail.
          if (nth == 1 && (checkpoint || op != FaultOp::kRename)) {
            EXPECT_TRUE(hit);
          }
          if (!hit) break;  // nothing left to fail
          EXPECT_FALSE(ok && md->poisoned());
        }
        auto md = Metadata::recover(files, StoreParams{});
        ASSERT_TRUE(md) << md.error().full_message();
        expect_whole_batches(*md, returned, returned);
      }
    }
  }
}

TEST(MetadataCrashSafety, FaultsInRecoveryOfNewAndOldStores) {
  for (bool fresh : {true, false}) {
    for (FaultOp op : {FaultOp::kWrite, FaultOp::kSync, FaultOp::kRename}) {
      for (std::uint32_t nth = 1; nth < 60; ++nth) {
        SCOPED_TRACE(testing::Message()
                     << "fresh " << fresh << " op " << static_cast<int>(op) << " nth " << nth);
        TempDir dir;
        StoreFiles files{dir.path, "s"};
        if (!fresh) {
          write_store(
              dir / "s.4.metadata",
              {{MetadataKey::record("igstbuf-", id_of(1)),
                IngestBufMetadata001{11, "ig.tick"}.encode()},
               {MetadataKey::record("instbuf-", id_of(2)),
                StreamBufMetadata001{5, "f.tick", std::nullopt, 3, std::nullopt}.encode(false)}});
          write_store(dir / "s.6.metadata", {});
        }
        const auto fired = platform::fired_fault_count(op);
        {
          platform::ScopedFault fault(op, nth, EIO, dir.path.string());
          (void)Metadata::recover(files, StoreParams{});
        }
        const bool any = platform::fired_fault_count(op) != fired;
        if (nth == 1) {
          EXPECT_TRUE(any);
        }
        auto md = Metadata::recover(files, StoreParams{});
        ASSERT_TRUE(md) << md.error().full_message();
        if (fresh) {
          // A store whose creation was put in place before the failure opens as an existing
          // store (and gains the buffer ordering entry); none is ever half created.
          EXPECT_EQ(md->read_version(), 1u);
          std::size_t consts = 0;
          for (const auto& [k, v] : md->values()) consts += k.as_view().starts_with("const-");
          EXPECT_EQ(consts, 20u);
        } else {
          EXPECT_EQ(md->read_version(), 1u);
          EXPECT_TRUE(md->get_committed(MetadataKey::record("strmbf2-", id_of(2))));
          EXPECT_FALSE(md->get_committed(MetadataKey::record("instbuf-", id_of(2))));
          EXPECT_FALSE(md->get_committed(MetadataKey::record("igstbuf-", id_of(1))));
        }
        if (!any) break;
      }
    }
  }
}

}  // namespace
}  // namespace oskel::bytes

namespace oskel::bytes {
namespace {

// Runs `loop` in a forked child, which hands it a function writing one `Report` to a pipe and
// never returns from it; once `before` reports came (or the child ended), waits `delay_us`, kills
// the child and returns every report it wrote, in order. Waiting for the first reports lets a
// slow machine still kill inside the loop.
template <class Report, class Loop>
std::vector<Report> kill_reporting_child(std::size_t before, unsigned delay_us, Loop loop) {
  std::vector<Report> reports;
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return reports;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return reports;
  }
  if (child == 0) {
    ::close(fds[0]);
    loop([fd = fds[1]](const Report& r) {
      if (::write(fd, &r, sizeof r) != sizeof r) ::_exit(4);
    });
    ::_exit(5);
  }
  ::close(fds[1]);
  Report r;
  while (reports.size() < before && ::read(fds[0], &r, sizeof r) == sizeof r) reports.push_back(r);
  ::usleep(delay_us);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  while (::read(fds[0], &r, sizeof r) == sizeof r) reports.push_back(r);
  ::close(fds[0]);
  return reports;
}

// A child process commits batches in a loop, reporting each returned commit through a pipe, and
// is killed at a random point; the reopened store holds every reported batch and no half batch.
TEST(MetadataCrashSafety, KilledCommitLoop) {
  std::mt19937 rng(77);
  int total = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    StoreFiles files{dir.path, "s"};
    ASSERT_TRUE(Metadata::recover(files, StoreParams{}));
    const std::size_t before = 1 + rng() % 8;
    const auto delay_us = static_cast<unsigned>(rng() % 50'000);
    const std::vector<int> reports =
        kill_reporting_child<int>(before, delay_us, [&](const auto& report) {
          auto md = Metadata::recover(files, StoreParams{});
          if (!md) ::_exit(2);
          for (int n = 0;; ++n) {
            if (!commit_pair(*md, n)) ::_exit(3);
            report(n);
          }
        });
    const int returned = static_cast<int>(reports.size());
    auto md = Metadata::recover(files, StoreParams{});
    ASSERT_TRUE(md) << md.error().full_message();
    expect_whole_batches(*md, returned, returned + 1);
    total += returned;
  }
  EXPECT_GT(total, 0);  // the kills fell inside the loop
}

// The metadata generation files of the store `s` in `dir`.
std::vector<fs::path> generations(const TempDir& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir.path)) {
    if (e.path().extension() == ".metadata") out.push_back(e.path());
  }
  return out;
}

// A child process opens the store over and over, committing a batch after every other open, and
// is killed at a random point. An open of an unchanged store renames its file from generation to
// generation instead of writing and syncing copies of it; a kill anywhere in that loop leaves one
// complete generation: the reopened store holds the store's first values and every reported
// batch, and no half batch.
TEST(MetadataCrashSafety, KilledOpenLoop) {
  std::mt19937 rng(41);
  int opens = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    StoreFiles files{dir.path, "s"};
    std::map<std::string, Bytes> first;
    {
      auto md = Metadata::recover(files, StoreParams{});
      ASSERT_TRUE(md);
      for (const auto& [k, v] : md->values()) first.emplace(std::string(k.as_view()), v);
    }
    const std::size_t before = 1 + rng() % 6;
    const auto delay_us = static_cast<unsigned>(rng() % 30'000);
    // Each report: the opens so far and the batches committed.
    const auto reports = kill_reporting_child<std::array<int, 2>>(
        before, delay_us, [&](const auto& report) {
          int batches = 0;
          for (int n = 0;; ++n) {
            auto md = Metadata::recover(files, StoreParams{});
            if (!md) ::_exit(2);
            if (n % 2 == 1) {
              if (!commit_pair(*md, batches)) ::_exit(3);
              ++batches;
            }
            report(std::array<int, 2>{n + 1, batches});
          }
        });
    const int returned = reports.empty() ? 0 : reports.back()[1];
    if (!reports.empty()) opens = std::max(opens, reports.back()[0]);
    auto md = Metadata::recover(files, StoreParams{});
    ASSERT_TRUE(md) << md.error().full_message();
    EXPECT_EQ(generations(dir).size(), 1u);
    expect_whole_batches(*md, returned, returned + 1);
    for (const auto& [k, v] : first) {
      const Bytes* got = md->get_committed(k);
      ASSERT_NE(got, nullptr) << k;
      EXPECT_EQ(*got, v) << k;
    }
  }
  EXPECT_GT(opens, 2);  // the kills fell inside the loop
}

}  // namespace
}  // namespace oskel::bytes
