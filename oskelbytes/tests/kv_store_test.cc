/*
 * Checks the key-value store from outside: the exact bytes it writes, the state it gives back
 * after replay, and how it answers errors and calls made out of order. Data goes in through a
 * transaction, where begin gives a buffer for puts and deletes, partial_complete commits them and
 * full_complete makes them visible to new readers. It comes back through a reader, which holds the
 * snapshot current when it was opened. A checkpoint writes that snapshot to a new file and moves
 * the store there. Files built by hand from cat, str and the byte constants serve as the expected
 * layout, so a change of format shows up here first.
 */
#include <gtest/gtest.h>

#include "kv_test_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/compression/snappy_frame.h"
#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {
namespace {

using namespace kvtest;

// Joins parts into one buffer. A braced part such as {0x08} is a single byte of that value, not
// eight bytes.
B cat(std::initializer_list<B> parts) {
  B out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
B str(std::string_view s) { return B(s.begin(), s.end()); }

// Reads through the snapshot of a fresh reader, so a transaction that is committed but not
// completed does not show. value_at resolves a location whether the value lies in the file or in
// memory. The reader is gone on return and no longer adds to reader_count.
std::map<std::string, std::string> contents(const KeyValueStore& store) {
  auto reader = store.read();
  EXPECT_TRUE(reader) << reader.error().full_message();
  std::map<std::string, std::string> out;
  for (const auto& [k, loc] : reader->snapshot().entries) {
    auto v = reader->value_at(loc);
    out[std::string(k.as_view())] = std::string(v.begin(), v.end());
  }
  return out;
}

// Runs one whole transaction, with nullopt standing for a delete. The ASSERTs return from this
// helper only, so after a failure the calling test goes on; a transaction left that way is dropped
// before full_complete.
void commit(KeyValueStore& store,
            std::vector<std::pair<std::string, std::optional<std::string>>> ops) {
  auto txn = store.begin();
  ASSERT_TRUE(txn) << txn.error().full_message();
  for (auto& [k, v] : ops) {
    if (v) {
      ASSERT_TRUE(txn->put(k, *v));
    } else {
      ASSERT_TRUE(txn->delete_key(k));
    }
  }
  // This is the step that can report an error. full_complete returns no error and may only follow
  // a successful commit.
  auto r = txn->partial_complete();
  ASSERT_TRUE(r) << r.error().full_message();
  txn->full_complete();
}

// The eight bytes that open a file created without meta records; kKind6 opens one that has them.
const B kKind5 = {0x97, 0x4e, 0xa1, 0x97, 0x4e, 0xa1, 0x97, 0x4e};
const B kKind6 = {0x92, 0x5e, 0xa1, 0x97, 0x5e, 0xa1, 0x97, 0x5e};
// put "abc" -> "123456789", delete "abc", written from the layout (CRC-32C of "abc" is
// 0x364B3FB7, of "123456789" 0xE3069283).
const B kPutAbc = cat({{0x02, 0x03, 0, 0, 0, 0xB7, 0x3F, 0x4B, 0x36},
                       str("abc"),
                       {0x09, 0, 0, 0, 0x83, 0x92, 0x06, 0xE3},
                       str("123456789")});
// The key part is the same as in a put, with tag 0x03 and no value after it: 1 + 4 + 4 + 3 = 12
// bytes.
const B kDeleteAbc = cat({{0x03, 0x03, 0, 0, 0, 0xB7, 0x3F, 0x4B, 0x36}, str("abc")});

TEST(KeyValueStore, FileBytesOfCreatePutDeleteCommit) {
  TempDir dir;
  const fs::path p = dir / "a.kv";
  auto store = KeyValueStore::create(p);
  ASSERT_TRUE(store) << store.error().full_message();
  EXPECT_EQ(read_file(p), kKind5);
  EXPECT_EQ(store->end(), 8u);

  commit(*store, {{"abc", "123456789"}});
  // One 0x08 marker closes each transaction, so the file is now 8 + 29 + 1 = 38 bytes long. The
  // delete below appends 12 + 1 more, and the earlier put stays in place.
  EXPECT_EQ(read_file(p), cat({kKind5, kPutAbc, {0x08}}));
  commit(*store, {{"abc", std::nullopt}});
  EXPECT_EQ(read_file(p), cat({kKind5, kPutAbc, {0x08}, kDeleteAbc, {0x08}}));
  EXPECT_EQ(store->commit_count(), 2u);
  EXPECT_EQ(store->end(), read_file(p).size());

  // With meta records: kind 6, 0x21, M, records in ascending tag order.
  const fs::path q = dir / "b.kv";
  // The larger tag is passed first on purpose: the file must hold tag 3 before 0xC055C055 whatever
  // the order of the argument.
  auto with_meta = KeyValueStore::create(q, {{0xC055C055u, {2}}, {3, str("xy")}});
  ASSERT_TRUE(with_meta);
  // The frame length 19 counts both records, each with a 4-byte tag and a 4-byte length: (8 + 2) +
  // (8 + 1). It leaves out the 0x21 byte and itself, and meta_bytes below returns just those 19
  // bytes.
  EXPECT_EQ(read_file(q), cat({kKind6,
                               {0x21, 19, 0, 0, 0},
                               {3, 0, 0, 0, 2, 0, 0, 0},
                               str("xy"),
                               {0x55, 0xC0, 0x55, 0xC0, 1, 0, 0, 0, 2}}));
  auto reader = with_meta->read();
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->meta_bytes().size(), 19u);
  EXPECT_EQ(reader->meta_bytes()[0], 3);
}

TEST(KeyValueStore, TransactionsApplyInOrderAndReopen) {
  TempDir dir;
  const fs::path p = dir / "a.kv";
  {
    auto store = KeyValueStore::create(p, {{1, str("meta")}});
    ASSERT_TRUE(store);
    commit(*store, {{"a", "1"}, {"b", "2"}, {"a", "3"}});                     // second put wins
    commit(*store, {{"c", "x"}, {"c", std::nullopt}, {"zz", std::nullopt}});  // put then delete
    // An empty key with an empty value is a live entry and must not be taken for a deleted or
    // missing one.
    commit(*store, {{std::string(40, 'L'), std::string(5000, 'v')}, {"", ""}});
    const std::map<std::string, std::string> want = {
        {"a", "3"}, {"b", "2"}, {std::string(40, 'L'), std::string(5000, 'v')}, {"", ""}};
    EXPECT_EQ(contents(*store), want);
  }
  auto reopened = KeyValueStore::open(p);
  ASSERT_TRUE(reopened) << reopened.error().full_message();
  EXPECT_FALSE(reopened->poisoned());
  EXPECT_EQ(contents(*reopened),
            (std::map<std::string, std::string>{
                {"a", "3"}, {"b", "2"}, {std::string(40, 'L'), std::string(5000, 'v')}, {"", ""}}));
  auto reader = reopened->read();
  ASSERT_TRUE(reader);
  auto meta = reader->meta_bytes();
  // Skips the record's 4-byte tag and 4-byte length to reach its data.
  EXPECT_EQ(std::string(meta.begin() + 8, meta.end()), "meta");
  EXPECT_FALSE(reader->get("c"));
  // The reader opened inside contents has already been released, so only the one above counts.
  EXPECT_EQ(reopened->reader_count(), 1);
}

TEST(KeyValueStore, EmptyTransactionWritesNothing) {
  TempDir dir;
  auto store = KeyValueStore::create(dir / "a.kv");
  ASSERT_TRUE(store);
  auto before = store->snapshot();
  auto txn = store->begin();
  ASSERT_TRUE(txn);
  EXPECT_TRUE(store->active());
  ASSERT_TRUE(txn->partial_complete());
  // partial_complete already clears the active flag; full_complete is not needed for that.
  EXPECT_FALSE(store->active());
  // With no operations not even a commit marker is appended, so the end stays right after the
  // 8-byte header.
  EXPECT_EQ(store->end(), 8u);
  auto after = txn->full_complete();
  EXPECT_TRUE(after->entries.empty());
  EXPECT_EQ(read_file(dir / "a.kv").size(), 8u);
}

// Two kinds of refusal are kept apart. Beginning while a transaction is active gives an error
// value and leaves the store usable, while calling a transaction's methods out of order panics.
TEST(KeyValueStore, BeginRulesAndMisuseStops) {
  TempDir dir;
  auto store = KeyValueStore::create(dir / "a.kv");
  ASSERT_TRUE(store);
  {
    auto t1 = store->begin();
    ASSERT_TRUE(t1);
    auto t2 = store->begin();
    ASSERT_FALSE(t2);
    EXPECT_TRUE(KeyValueStoreError::is(t2.error(), KeyValueStoreErrorKind::kTransactionActive));
    EXPECT_EQ(t2.error().message(), "a transaction is already active");
    EXPECT_FALSE(store->poisoned());
    auto cp = store->begin_checkpoint(dir / "b.kv");
    ASSERT_FALSE(cp);
    EXPECT_TRUE(KeyValueStoreError::is(cp.error(), KeyValueStoreErrorKind::kTransactionActive));
    EXPECT_FALSE(store->poisoned());
  }
  // Dropped uncommitted: aborted, nothing written, store usable.
  EXPECT_FALSE(store->active());
  EXPECT_FALSE(store->poisoned());

  // Gives the panic message, or an empty string when f returns normally, so a missing panic fails
  // the comparison.
  auto stop = [](auto&& f) {
    auto r = catch_panic([&] { f(); });
    return r ? std::string() : r.error().message();
  };
  {
    auto t = store->begin();
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->put("k", "v"));
    ASSERT_TRUE(t->partial_complete());
    // The refused put must leave no trace: the contents checked after the checkpoint still have
    // "v" under "k", not "w".
    EXPECT_EQ(stop([&] { (void)t->put("k", "w"); }), "attempt to use a committed transaction");
    EXPECT_EQ(stop([&] { (void)t->partial_complete(); }),
              "transaction already committed or aborted");
    t->full_complete();
    // The first full_complete worked although two panics were caught before it, so a refused call
    // does not spoil the transaction.
    EXPECT_EQ(stop([&] { t->full_complete(); }), "transaction already committed or aborted");
  }
  {
    auto t = store->begin();
    ASSERT_TRUE(t);
    // Nothing was committed here, so dropping t afterwards is a plain abort and the next begin
    // succeeds.
    EXPECT_EQ(stop([&] { t->full_complete(); }),
              "attempt to complete a transaction without committing");
  }
  // A committed transaction dropped without completion poisons the store.
  {
    auto t = store->begin();
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->put("x", "y"));
    ASSERT_TRUE(t->partial_complete());
  }
  EXPECT_TRUE(store->poisoned());
  auto refused = store->begin();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the key value store is in a corrupted state");
  // A checkpoint clears the poison; the snapshot (without "x") is what it writes.
  ASSERT_TRUE(store->checkpoint(dir / "b.kv"));
  EXPECT_FALSE(store->poisoned());
  EXPECT_EQ(contents(*store), (std::map<std::string, std::string>{{"k", "v"}}));
  // This commit goes to b.kv, the file the checkpoint switched to, which is why reopening that
  // path finds it.
  commit(*store, {{"after", "1"}});
  auto reopened = KeyValueStore::open(dir / "b.kv");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(contents(*reopened), (std::map<std::string, std::string>{{"k", "v"}, {"after", "1"}}));

  // Beginning again before completing a committed transaction stops the program.
  auto t = reopened->begin();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->put("k", "w"));
  ASSERT_TRUE(t->partial_complete());
  // The active flag is already clear after partial_complete, so this is not the kTransactionActive
  // error seen above. The buffer of the uncompleted transaction is what stops it.
  EXPECT_EQ(stop([&] { (void)reopened->begin(); }), "attempt to use a dirty transaction buffer");
}

// A checkpoint carries over the meta and the live entries but not the history: the deleted "a" and
// the two earlier commit markers do not reach the new file.
TEST(KeyValueStore, CheckpointRewritesLiveContents) {
  TempDir dir;
  auto store = KeyValueStore::create(dir / "1.kv", {{9, str("m")}});
  ASSERT_TRUE(store);
  commit(*store, {{"a", "1"}, {"b", "2"}});
  commit(*store, {{"a", std::nullopt}, {"c", "3"}});
  auto old_reader = store->read();
  ASSERT_TRUE(old_reader);

  ASSERT_TRUE(store->checkpoint(dir / "2.kv"));
  EXPECT_EQ(store->path(), dir / "2.kv");
  EXPECT_FALSE(fs::exists(dir / "1.kv"));
  EXPECT_FALSE(fs::exists(dir / "2.kv.tmp"));
  // The count starts again with the new file; the checkpoint's own marker is not counted as a
  // commit.
  EXPECT_EQ(store->commit_count(), 0u);
  // The old reader keeps its view of the deleted file.
  EXPECT_EQ(std::string(old_reader->get("c")->begin(), old_reader->get("c")->end()), "3");

  // The checkpoint file is exactly: header with the same meta, one put per live key in key
  // order, one commit marker.
  B want = cat({kKind6, {0x21, 9, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0}, str("m")});
  KeyValueOperation::encode_put(want, as_u8("b"), as_u8("2"));
  KeyValueOperation::encode_put(want, as_u8("c"), as_u8("3"));
  want.push_back(0x08);
  EXPECT_EQ(read_file(dir / "2.kv"), want);
  EXPECT_EQ(contents(*store), (std::map<std::string, std::string>{{"b", "2"}, {"c", "3"}}));

  commit(*store, {{"d", "4"}});
  auto reopened = KeyValueStore::open(dir / "2.kv");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(contents(*reopened),
            (std::map<std::string, std::string>{{"b", "2"}, {"c", "3"}, {"d", "4"}}));

  // All keys deleted: header and a lone commit marker.
  auto s2 = KeyValueStore::create(dir / "x.kv");
  ASSERT_TRUE(s2);
  commit(*s2, {{"a", "1"}});
  commit(*s2, {{"a", std::nullopt}});
  ASSERT_TRUE(s2->checkpoint(dir / "y.kv"));
  // Unlike an empty transaction, an empty checkpoint does write its marker, giving 9 bytes in all.
  EXPECT_EQ(read_file(dir / "y.kv"), cat({kKind5, {0x08}}));
}

TEST(KeyValueStore, CheckpointNeverTouchesAnExistingDestination) {
  TempDir dir;
  auto store = KeyValueStore::create(dir / "1.kv");
  ASSERT_TRUE(store);
  commit(*store, {{"a", "1"}});
  { std::ofstream(dir / "2.kv") << "precious"; }
  auto r = store->checkpoint(dir / "2.kv");
  ASSERT_FALSE(r);
  EXPECT_TRUE(KeyValueStoreError::is(r.error(), KeyValueStoreErrorKind::kFileCreate));
  EXPECT_EQ(r.error().message(), "could not create file at: " + (dir / "2.kv").string());
  EXPECT_EQ(read_file(dir / "2.kv"), str("precious"));
  // The failed attempt has not moved the store: it still points at its old file and is no longer
  // active, but begin stays refused because of the poison.
  EXPECT_EQ(store->path(), dir / "1.kv");
  EXPECT_FALSE(store->active());
  // A failed checkpoint leaves the store poisoned until a checkpoint succeeds.
  EXPECT_TRUE(store->poisoned());
  // Needs a name not yet taken, since 2.kv still holds the foreign file.
  ASSERT_TRUE(store->checkpoint(dir / "1b.kv"));
  EXPECT_FALSE(store->poisoned());

  // Abort after write removes what the checkpoint created, and only that.
  auto cp = store->begin_checkpoint(dir / "3.kv");
  ASSERT_TRUE(cp);
  ASSERT_TRUE(cp->write());
  EXPECT_TRUE(fs::exists(dir / "3.kv"));
  // write has already created the file under its final name, so abort has to remove it. Giving up
  // this way does not poison the store, which goes on committing to 1b.kv.
  cp->abort();
  EXPECT_FALSE(fs::exists(dir / "3.kv"));
  EXPECT_FALSE(store->poisoned());
  EXPECT_FALSE(store->active());
  commit(*store, {{"b", "2"}});

  // Commit without deleting the old file.
  auto cp2 = store->begin_checkpoint(dir / "4.kv");
  ASSERT_TRUE(cp2);
  ASSERT_TRUE(cp2->write());
  // The false keeps the old file on disk. The result is the path the store has just left, so the
  // caller can deal with that file.
  auto old = store->commit_checkpoint(*cp2, false);
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, dir / "1b.kv");
  EXPECT_TRUE(fs::exists(dir / "1b.kv"));
  auto stop = catch_panic([&] { (void)store->commit_checkpoint(*cp2, false); });
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().message(), "attempt to complete transaction multiple times");
}

TEST(KeyValueStore, CreateAndOpenErrors) {
  TempDir dir;
  auto missing = KeyValueStore::open(dir / "none.kv");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "key value store does not exist: " + (dir / "none.kv").string());
  // The store is a temporary and is gone at the end of this statement. The file it leaves behind
  // is enough to make the next create fail.
  ASSERT_TRUE(KeyValueStore::create(dir / "a.kv"));
  auto again = KeyValueStore::create(dir / "a.kv");
  ASSERT_FALSE(again);
  EXPECT_TRUE(KeyValueStoreError::is(again.error(), KeyValueStoreErrorKind::kFileCreate));
  { std::ofstream(dir / "junk.kv") << "not a store at all"; }
  // The text is longer than the 8-byte header, so it is refused for its content and not for being
  // too short.
  auto junk = KeyValueStore::open(dir / "junk.kv");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(KeyValueStoreError::is(junk.error(), KeyValueStoreErrorKind::kInvalidFileHeader));
  // create does not make missing parent directories; it reports the same error kind as for an
  // existing file.
  auto no_dir = KeyValueStore::create(dir / "no" / "such.kv");
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(KeyValueStoreError::is(no_dir.error(), KeyValueStoreErrorKind::kFileCreate));
}

TEST(KeyValueStore, ReadersSeeOnlyCompletedTransactionsAndAreCounted) {
  TempDir dir;
  auto store = KeyValueStore::create(dir / "a.kv");
  ASSERT_TRUE(store);
  commit(*store, {{"k", "1"}});
  auto before = store->read();
  ASSERT_TRUE(before);
  EXPECT_EQ(store->reader_count(), 1);
  auto t = store->begin();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->put("k", "2"));
  ASSERT_TRUE(t->partial_complete());
  // mid keeps the snapshot from before full_complete, so it still reads "1" after the completion
  // below.
  auto mid = store->read();  // committed but not completed: not visible
  ASSERT_TRUE(mid);
  t->full_complete();
  auto after = store->read();
  ASSERT_TRUE(after);
  auto text = [](const KeyValueReader& r) {
    auto v = r.get("k");
    return std::string(v->begin(), v->end());
  };
  EXPECT_EQ(text(*before), "1");
  EXPECT_EQ(text(*mid), "1");
  EXPECT_EQ(text(*after), "2");
  EXPECT_EQ(store->reader_count(), 3);
  // Assigning an error destroys the reader held in the result, which lowers the count at once; mid
  // and after remain.
  before = fail(Error::generic("dropped"));
  EXPECT_EQ(store->reader_count(), 2);
}

TEST(KeyValueStore, LegacyCheckpointRecordIsReadAndRewritten) {
  TempDir dir;
  B file = kKind5;
  // k1 appears twice in one record and the later pair wins, giving "v1". The delete that follows
  // the record removes k2, so a replay must apply operations on top of the record.
  KeyValueCheckpointRecord::encode(file, {{"k1", "old"}, {"k2", "two"}, {"k1", "v1"}});
  KeyValueOperation::encode_put(file, as_u8("k3"), as_u8("three"));
  KeyValueOperation::encode_delete(file, as_u8("k2"));
  file.push_back(0x08);
  {
    std::ofstream out(dir / "legacy.kv", std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
  }
  auto store = KeyValueStore::open(dir / "legacy.kv");
  ASSERT_TRUE(store) << store.error().full_message();
  EXPECT_EQ(contents(*store), (std::map<std::string, std::string>{{"k1", "v1"}, {"k3", "three"}}));
  // The first entry in key order is k1, whose value came from the checkpoint record and is held in
  // memory. The checkpoint below must therefore write out values of this form as well as those
  // located in the file.
  EXPECT_TRUE(store->snapshot()->entries.begin()->second.in_memory());
  ASSERT_TRUE(store->checkpoint(dir / "new.kv"));
  auto reopened = KeyValueStore::open(dir / "new.kv");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(contents(*reopened),
            (std::map<std::string, std::string>{{"k1", "v1"}, {"k3", "three"}}));
}

TEST(KeyValueStore, PutDisplayAndCommitUsesTheBigEndianId) {
  TempDir dir;
  auto store = KeyValueStore::create(dir / "a.kv");
  ASSERT_TRUE(store);
  const KeyValueId id =
      (static_cast<KeyValueId>(0x0102030405060708ull) << 64) | 0x090A0B0C0D0E0F10ull;
  // Taken before the commit and compared as a difference, because other tests in the same process
  // may have raised the counter.
  const auto commits = StoreMetrics::get().keyvalues_transaction_commit.get();
  ASSERT_TRUE(store->put_display_and_commit(id, "/data/x.docc"));
  EXPECT_EQ(StoreMetrics::get().keyvalues_transaction_commit.get(), commits + 1);
  // The most significant byte comes first, so keys sort in the numeric order of their ids. The id
  // has no zero byte, at which a string built from this literal would end.
  const std::string key = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10";
  EXPECT_EQ(contents(*store), (std::map<std::string, std::string>{{key, "/data/x.docc"}}));
}

TEST(KeyValueStore, PutPayloadEncodesTheRecordUnderTheId) {
  TempDir dir;
  auto store = KeyValueStore::create(dir / "a.kv");
  ASSERT_TRUE(store);
  auto buffer = store->take_buffer();
  ASSERT_TRUE(buffer);
  const std::string doc = R"({"@t":"2026-12-17","x":1})";
  ASSERT_TRUE(buffer->put_payload(Compression::snappy(), 7, as_u8(doc)));
  // Must be read before the buffer is moved into commit.
  const std::size_t size = buffer->bytes().size();
  ASSERT_TRUE(KeyValueStoreTransaction::commit(*store, std::move(*buffer)));
  auto reader = store->read();
  ASSERT_TRUE(reader);
  auto stored = reader->get(store_key_from_id(7));
  ASSERT_TRUE(stored);
  Bytes decoded;
  ASSERT_TRUE(snappy_frame_decode(ChunkedPayload::whole(*stored), decoded));
  EXPECT_EQ(std::string(decoded.begin(), decoded.end()), doc);
  // A put has 17 bytes besides key and value (tag, two lengths, two checksums), and the key made
  // from the id has 16. Anything above 33 means that the encoded value is not empty.
  EXPECT_GT(size, 17u + 16u);
  // The single static commit call also completes the transaction, since the reader above already
  // found the record.
  EXPECT_EQ(store->commit_count(), 1u);
}

}  // namespace
}  // namespace oskel::bytes
