/*
 * Checks the metadata layer that sits on a key-value store: changes are staged in a batch,
 * committed to a file, mirrored in memory, and now and then rewritten into a fresh file by a
 * checkpoint. The tests work on real files in a temporary directory and mostly prove durability by
 * opening the same path again and comparing values. A batch must be committed through an rvalue,
 * and one dropped without a commit poisons its store, so batches live in narrow scopes. Path
 * numbering ties the tests together: the first path drawn from a default file set ends in 0, and a
 * checkpoint takes the next number. The last test covers parameter conversion and touches no file.
 */
#include <gtest/gtest.h>

#include "kv_test_support.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "oskel/bytes/store/metadata/metadata.h"
#include "oskel/bytes/store/metadata/store_params.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/fault.h"

namespace oskel::bytes {
namespace {

using namespace kvtest;

// Repeats one byte through the whole id, so tests can name records by small numbers: equal numbers
// give the same id and different numbers give different ones.
MetadataId id_of(std::uint8_t b) {
  MetadataId id{};
  id.bytes.fill(b);
  return id;
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A valid value of an unknown record kind: any bytes.
Result<void> commit_put(Metadata& md, std::string_view prefix, std::uint8_t id, Bytes value) {
  // A failure to open the batch returns early with that error, and a failed commit returns its
  // own, so callers see both as one failed Result. The commit consumes the batch, hence the move.
  auto batch = OSKEL_TRY(md.begin_batch());
  batch.put(MetadataKey::record(prefix, id_of(id)), std::move(value));
  return std::move(batch).commit();
}

TEST(MetadataFiles, NamesSuccessiveFilesOfTheSet) {
  // The last argument is the first number to hand out. The other tests that leave it out start at
  // 0, which is why they expect s.0.metadata and then s.1.metadata.
  MetadataFiles files("/data/store", "events", "metadata", 7);
  EXPECT_EQ(files.next_path(), fs::path("/data/store/events.7.metadata"));
  EXPECT_EQ(files.next_path(), fs::path("/data/store/events.8.metadata"));
  MetadataFiles copy = files;  // copies share the counter
  EXPECT_EQ(copy.next_path(), fs::path("/data/store/events.9.metadata"));
  // The copy took 9, so the original goes on with 10. With separate counters both would have named
  // file 9, and one holder could pick a path the other already uses.
  EXPECT_EQ(files.next_path(), fs::path("/data/store/events.10.metadata"));
}

TEST(Metadata, LoadsValuesAndTracksPendingChanges) {
  TempDir dir;
  MetadataFiles files(dir.path, "s");
  const fs::path first = files.next_path();
  ASSERT_TRUE(KeyValueStore::create(first));
  // The metrics are shared by the whole process, so earlier tests have already raised this
  // counter. Only the difference from a value read beforehand can be checked.
  const auto opens = StoreMetrics::get().kernel_metadata_store_open.get();
  StreamSpanMetadata span{1, 2, 3, 4, "one.span", std::nullopt, 10, 1, std::nullopt};
  {
    auto md = Metadata::open(first, files);
    ASSERT_TRUE(md) << md.error().full_message();
    EXPECT_EQ(StoreMetrics::get().kernel_metadata_store_open.get(), opens + 1);
    {
      auto batch = md->begin_batch();
      ASSERT_TRUE(batch);
      batch->put_stable_span(MetadataKey::record("stblsp3-", id_of(1)), span);
      batch->put_stable_span(MetadataKey::record("stblsp3-", id_of(2)), span);
      batch->put_version(0x0102030405060708ull);
      EXPECT_TRUE(batch->get_stream_span(id_of(1)));  // pending put
      ASSERT_TRUE(std::move(*batch).commit());
    }
    // Two spans and the version record make three values. The in-memory map follows a commit at
    // once, without a reopen.
    EXPECT_EQ(md->values().size(), 3u);
    {
      // A record removed in the open batch is absent through it although `values` holds it.
      auto batch = md->begin_batch();
      ASSERT_TRUE(batch);
      batch->remove(MetadataKey::record("stblsp3-", id_of(2)));
      EXPECT_FALSE(batch->get_stream_span(id_of(2)));
      EXPECT_TRUE(md->values().contains(MetadataKey::record("stblsp3-", id_of(2))));
      EXPECT_FALSE(batch->get_stream_span(id_of(3)));
      ASSERT_TRUE(std::move(*batch).commit());
    }
  }
  // The first store went out of scope above, so what is read from here on can only come from the
  // file.
  auto md = Metadata::open(first, files);
  ASSERT_TRUE(md);
  auto batch = md->begin_batch();
  ASSERT_TRUE(batch);
  // Nothing is staged in this batch, so the lookup falls through to the committed values. The
  // batch is left uncommitted, which does no harm because the store is not used for writing again.
  EXPECT_EQ(batch->get_stream_span(id_of(1)), span);
  EXPECT_FALSE(batch->get_stream_span(id_of(2)));
  const auto& version = md->values().at(MetadataKey::version());
  // The version is stored with its lowest byte first: 0x0102030405060708 ends in 08, so 8 is the
  // first byte in the file and 1 the last.
  EXPECT_EQ(version, (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));

  auto missing = Metadata::open(dir / "none", files);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kMetadataDomain, static_cast<int>(MetadataError::Kind::Open)));
  EXPECT_EQ(missing.error().message(), "failed to open a metadata store");
}

TEST(Metadata, CheckpointsEvery533Commits) {
  TempDir dir;
  MetadataFiles files(dir.path, "s");
  const fs::path first = files.next_path();
  ASSERT_TRUE(KeyValueStore::create(first));
  auto md = Metadata::open(first, files);
  ASSERT_TRUE(md);
  // Stops one commit short of the limit. The ids cycle through 0 to 6, so 532 commits leave only
  // seven records, which shows that commits are counted and not records.
  for (int i = 0; i < 532; ++i) {
    ASSERT_TRUE(
        commit_put(*md, "counter-", static_cast<std::uint8_t>(i % 7), bytes(std::to_string(i))));
  }
  EXPECT_EQ(md->commits_since_checkpoint(), 532u);
  EXPECT_EQ(*md->store_path(), first);
  // This is commit 533. It runs the checkpoint inside the commit, which resets the count to 0,
  // moves the store to the next path of the set and deletes the old file.
  ASSERT_TRUE(commit_put(*md, "counter-", 0, bytes("last")));
  EXPECT_EQ(md->commits_since_checkpoint(), 0u);
  EXPECT_EQ(*md->store_path(), dir / "s.1.metadata");
  EXPECT_FALSE(fs::exists(first));
  auto again = Metadata::open(dir / "s.1.metadata", files);
  ASSERT_TRUE(again);
  // Equality includes the write that set off the checkpoint: id 0 held "525" after the loop and
  // must read "last" in the new file.
  EXPECT_EQ(again->values(), md->values());
}

TEST(Metadata, FailedCheckpointPoisonsAndNeverLeavesAnIncompleteFile) {
  TempDir dir;
  MetadataFiles files(dir.path, "s");
  const fs::path first = files.next_path();
  ASSERT_TRUE(KeyValueStore::create(first));
  std::map<StoreKey, Bytes> values;
  {
    auto md = Metadata::open(first, files);
    ASSERT_TRUE(md);
    for (int i = 0; i < 20; ++i) {
      // Twenty commits stay far below the automatic checkpoint, so the explicit call further down
      // is the one that meets the fault. The values add up to 60000 bytes.
      ASSERT_TRUE(commit_put(*md, "record--", static_cast<std::uint8_t>(i), Bytes(3000, 'x')));
    }
    values = md->values();
    {
      // The fault lives only in this block. What fails after it therefore fails because the store
      // is poisoned, not because the injected error strikes again.
      platform::ScopedFault fault(platform::FaultOp::kSync, 1, EIO, dir.path.string());
      auto r = md->checkpoint();
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(kMetadataDomain, static_cast<int>(MetadataError::Kind::Checkpoint)));
    }
    auto p = md->store_path();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "attempt to use a poisoned metadata store");
    EXPECT_FALSE(md->checkpoint());
  }
  // No file of the set holds a partial checkpoint: only the old file is there, complete.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename());
  // The set has exactly one file, and it is the one the store was opened on. A failed checkpoint
  // must remove what it began and must not delete the old file first.
  EXPECT_EQ(names, std::vector<std::string>{"s.0.metadata"});
  // Poisoning belongs to the open object and not to the file, so opening the path again gives a
  // usable store with all twenty records.
  auto md = Metadata::open(first, files);
  ASSERT_TRUE(md);
  EXPECT_EQ(md->values(), values);
}

TEST(Metadata, CheckpointWithoutPathSourceOnlyCounts) {
  TempDir dir;
  ASSERT_TRUE(KeyValueStore::create(dir / "m"));
  // Without a file set there is no next path to write to. A checkpoint then succeeds, raises the
  // metric and leaves the store on the file it was opened with.
  auto md = Metadata::open(dir / "m", std::nullopt);
  ASSERT_TRUE(md);
  const auto before = StoreMetrics::get().kernel_metadata_store_checkpoint.get();
  ASSERT_TRUE(md->checkpoint());
  EXPECT_EQ(StoreMetrics::get().kernel_metadata_store_checkpoint.get(), before + 1);
  EXPECT_EQ(*md->store_path(), dir / "m");
}

TEST(Metadata, CutOffFileOpensPoisonedUntilACheckpoint) {
  TempDir dir;
  MetadataFiles files(dir.path, "s");
  const fs::path first = files.next_path();
  {
    auto store = KeyValueStore::create(first);
    ASSERT_TRUE(store);
    auto txn = store->begin();
    // One complete transaction goes in first, written through the key-value layer directly, so
    // that the damaged file still has a record to recover.
    ASSERT_TRUE(txn->put("record--aaaaaaaaaaaaaaaa", "v"));
    ASSERT_TRUE(txn->partial_complete());
    txn->full_complete();
  }
  {
    // Append mode matters: opening for plain output would truncate the file and lose the complete
    // transaction.
    std::ofstream out(first, std::ios::binary | std::ios::app);
    out << "\x02\x05\x00";  // the start of a record that never finished
  }
  auto md = Metadata::open(first, files);
  ASSERT_TRUE(md) << md.error().full_message();
  // A cut-off tail does not make the open fail. The complete record is loaded, and the key-value
  // store underneath is marked poisoned so that nothing is written behind the broken tail.
  EXPECT_TRUE(md->store().poisoned());
  EXPECT_EQ(md->values().size(), 1u);
  // The checkpoint recovery makes right after the open sheds the cut-off tail; then writes go on.
  ASSERT_TRUE(md->checkpoint());
  ASSERT_TRUE(commit_put(*md, "record--", 1, bytes("x")));
  EXPECT_EQ(md->values().size(), 2u);
  // Without that checkpoint the key-value store refuses the transaction, and the refusal
  // poisons the metadata until it is reopened.
  {
    // The checkpoint above drew number 1 from the set, so this is the file the store has just
    // moved to. Damaging it again sets up the case where the checkpoint is left out.
    std::ofstream out(dir / "s.1.metadata", std::ios::binary | std::ios::app);
    out << "\x02\x05\x00";
  }
  auto cut = Metadata::open(dir / "s.1.metadata", files);
  ASSERT_TRUE(cut);
  auto refused = commit_put(*cut, "record--", 2, bytes("y"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().contains(kKeyValueStoreDomain,
                                       static_cast<int>(KeyValueStoreErrorKind::kPoisoned)));
  // The refused commit has poisoned the metadata layer too, so now even starting a batch fails,
  // whereas before it the batch could still be opened.
  EXPECT_FALSE(cut->begin_batch());
}

TEST(Metadata, ListsTheStoreDirectoryByName) {
  TempDir dir;
  // The files are created out of order, so the sorted names below must come from the listing and
  // not from the order of creation.
  for (auto name : {"b.span", "a.tick", "c.metadata"}) std::ofstream(dir / name) << "x";
  auto listed = list_store_directory(dir.path);
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& [name, entry] : *listed) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.tick", "b.span", "c.metadata"}));
  auto missing = list_store_directory(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find((dir / "nope").string()), std::string::npos);
}

TEST(MetadataBatch, StagingRulesAndPoisoning) {
  TempDir dir;
  MetadataFiles files(dir.path, "s", "metadata", 1);
  auto md = Metadata::create(dir / "s.1.metadata", files);
  ASSERT_TRUE(md) << md.error().full_message();
  // A newly created store is not empty: it starts with one value and reads as version 1.
  EXPECT_EQ(md->values().size(), 1u);
  EXPECT_EQ(md->read_version(), 1u);
  const StoreKey a = MetadataKey::record("record--", id_of(1));
  const StoreKey b = MetadataKey::record("record--", id_of(2));
  {
    auto batch = md->begin_batch();
    ASSERT_TRUE(batch);
    // The second request comes back as an ordinary error and does not poison the store, as the
    // successful commit of the first batch shows.
    EXPECT_FALSE(md->begin_batch());  // one batch at a time
    batch->put(a, bytes("first"));
    batch->put(a, bytes("second"));
    batch->put(b, bytes("gone"));
    batch->remove(b);
    // Removing a key staged earlier in the same batch keeps a pending removal instead of
    // forgetting the key. Otherwise a value committed before the batch would survive it.
    ASSERT_TRUE(batch->get_pending(b));
    EXPECT_TRUE(batch->get_pending(b)->is_remove());
    ASSERT_TRUE(std::move(*batch).commit());
  }
  EXPECT_EQ(*md->get_committed(a), bytes("second"));
  EXPECT_FALSE(md->get_committed(b));
  // An empty batch commits and counts.
  const auto commits = StoreMetrics::get().keyvalues_transaction_commit.get();
  {
    auto empty = md->begin_batch();
    ASSERT_TRUE(empty);
    ASSERT_TRUE(std::move(*empty).commit());
  }
  EXPECT_EQ(StoreMetrics::get().keyvalues_transaction_commit.get(), commits + 1);

  // Updates in place: a detach of another id leaves the field; a missing record stops.
  StreamSpanMetadata span{1, 2, 3, 4, "s.span", id_of(7), 5, 6, std::nullopt};
  {
    auto batch = md->begin_batch();
    batch->put_stable_span(MetadataKey::record("stblsp3-", id_of(3)), span);
    // The span points to index set 7 and the call names 8, so nothing changes. The check on the id
    // keeps a late detach from clearing a newer index set.
    batch->detach_stable_span_index_set(id_of(3), id_of(8));
    EXPECT_EQ(batch->get_stream_span(id_of(3))->index_set, id_of(7));
    // Starting from true proves that the call itself wrote the false. The field still changes,
    // from 7 to 9, although the flag comes back false.
    bool attached = true;
    batch->attach_stable_span_index_set(id_of(3), id_of(9), attached);
    EXPECT_FALSE(attached);
    batch->set_stable_span_logical_range(id_of(3), 10, 20);
    // Setting the range must keep the index set attached just before: each update rewrites the
    // pending record with the earlier updates in it.
    EXPECT_EQ(batch->get_stream_span(id_of(3))->index_set, id_of(9));
    EXPECT_EQ(batch->get_stream_span(id_of(3))->logical_range_end, 20u);
    // Record 4 was never stored, so there is nothing to update. The panic leaves the batch usable,
    // and the steps below go on staging in it.
    EXPECT_THROW(batch->set_stream_buf_write_head(id_of(4), 1), Panic);
    // Bytes staged raw under a record key were never validated: reading them back is a broken
    // invariant of the staging code, not of the disk.
    batch->put(MetadataKey::record("stblsp3-", id_of(6)), bytes("x"));
    try {
      (void)batch->get_stream_span(id_of(6));
      ADD_FAILURE();
    } catch (const Panic& p) {
      EXPECT_EQ(p.message(), "corrupted metadata value");
    }
    // Replaces the undecodable value with a removal, so that the commit at the end of the block
    // does not store it.
    batch->remove(MetadataKey::record("stblsp3-", id_of(6)));
    batch->put_collection(MetadataKey::record("doccoll-", id_of(5)),
                          DocumentCollectionMetadata{"old.docc", "people"});
    // Only the last part of the path is kept, so the record does not depend on where the store
    // directory lies.
    batch->set_collection_file(id_of(5), "/data/store/new.docc");
    EXPECT_EQ(DocumentCollectionMetadata::decode(
                  *batch->get_current(MetadataKey::record("doccoll-", id_of(5))))
                  ->file_name,
              "new.docc");
    ASSERT_TRUE(std::move(*batch).commit());
  }
  // The group id is written once.
  const auto c1 = md->read_cluster_state(id_of(0x41));
  const auto c2 = md->read_cluster_state(id_of(0x42));
  EXPECT_EQ(*c1, id_of(0x41));
  EXPECT_EQ(*c2, id_of(0x41));
  EXPECT_EQ(md->read_cluster_generation(), 0u);
  // A dropped batch poisons; reads still answer.
  { auto dropped = md->begin_batch(); }
  auto refused = md->begin_batch();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "attempt to use a poisoned metadata store");
  EXPECT_FALSE(md->checkpoint());
  EXPECT_EQ(*md->get_committed(a), bytes("second"));
}

TEST(StoreParams, ConvertsNumbersAndTexts) {
  using E = StoreParamConversionError;
  // Both bounds are the first value that no longer fits: 4294967296 for 32 bits, and one past the
  // 64-bit maximum for the other. The number type is wider than 64 bits, so it can hold them.
  const StoreParamNumber two32 = StoreParamNumber{1} << 32;
  const StoreParamNumber two64 = StoreParamNumber{1} << 64;
  // An empty optional means the conversion must fail with the matching error. Where a number is
  // given, the error beside it is a filler and is not checked.
  struct Case {
    StoreParamValue value;
    std::optional<std::uint32_t> u32;
    std::optional<std::uint64_t> u64;
    E error32, error64;
  };
  // The long texts lie around 2 to the power 128. One below it still parses and is merely out of
  // range for both targets, while the power itself is too large to parse. With an x behind it the
  // answer is an invalid digit, so a bad character must win over the overflow found before it.
  const Case cases[] = {
      {std::string("42"), 42, 42, {}, {}},
      {std::string("+42"), 42, 42, {}, {}},
      {std::string("0042"), 42, 42, {}, {}},
      {std::string("-1"), {}, {}, E::kInvalidDigit, E::kInvalidDigit},
      {std::string("+"), {}, {}, E::kInvalidDigit, E::kInvalidDigit},
      {std::string("-"), {}, {}, E::kInvalidDigit, E::kInvalidDigit},
      {std::string("4 2"), {}, {}, E::kInvalidDigit, E::kInvalidDigit},
      {std::string("++4"), {}, {}, E::kInvalidDigit, E::kInvalidDigit},
      {std::string(""), {}, {}, E::kEmpty, E::kEmpty},
      {std::string("4294967296"), {}, 4294967296ull, E::kOutOfRange, {}},
      {std::string("340282366920938463463374607431768211456"), {}, {}, E::kTooLarge, E::kTooLarge},
      {std::string("+340282366920938463463374607431768211456"), {}, {}, E::kTooLarge, E::kTooLarge},
      {std::string("+340282366920938463463374607431768211456x"),
       {},
       {},
       E::kInvalidDigit,
       E::kInvalidDigit},
      {std::string("340282366920938463463374607431768211455"),
       {},
       {},
       E::kOutOfRange,
       E::kOutOfRange},
      {std::string("340282366920938463463374607431768211456x"),
       {},
       {},
       E::kInvalidDigit,
       E::kInvalidDigit},
      {StoreParamNumber{7}, 7, 7, {}, {}},
      {two32, {}, 4294967296ull, E::kOutOfRange, {}},
      {two64, {}, {}, E::kOutOfRange, E::kOutOfRange},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Rows have no names, so a failure is reported with the row's position, counted from 0.
    SCOPED_TRACE(i++);
    auto a = parse_u32_value(c.value);
    auto b = parse_u64_value(c.value);
    if (c.u32) {
      ASSERT_TRUE(a);
      EXPECT_EQ(*a, *c.u32);
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error(), c.error32);
    }
    if (c.u64) {
      ASSERT_TRUE(b);
      EXPECT_EQ(*b, *c.u64);
    } else {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error(), c.error64);
    }
  }
}

}  // namespace
}  // namespace oskel::bytes
