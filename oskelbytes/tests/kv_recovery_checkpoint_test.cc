#include <gtest/gtest.h>

#include "kv_test_support.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/std/platform/fault.h"

// Recovery and checkpoint cases where a committed transaction could silently vanish: a damaged
// final transaction taken for the tail of an unfinished commit, a checkpoint that clears away a
// transaction still waiting for its completion, and a checkpoint whose temporary name is the
// store's own file.

namespace oskel::bytes {
namespace {

using namespace kvtest;

using platform::FaultOp;
using platform::ScopedFault;

// Two committed transactions, then a final one made of `last`: the file, where the final
// transaction starts, and the state before it.
struct Log {
  B file;
  std::uint64_t last_start = 0;
  State before_last;
};

Log write_log(const fs::path& p, const std::vector<Op>& last) {
  Log log;
  auto store = KeyValueStore::create(p);
  EXPECT_TRUE(store);
  commit(*store, {{"alpha", "1"}, {"beta", "2"}});
  commit(*store, {{"gamma", "3"}});
  log.before_last = contents(*store);
  log.last_start = store->end();
  commit(*store, last);
  log.file = read_file(p);
  return log;
}

// A record whose CRC does not match but whose lengths still frame it, followed by the commit
// marker of its own transaction, is a damaged committed transaction, not the tail of an
// unfinished commit: the open fails and the file is left as it was, instead of cutting the
// committed transaction off. The same damage with no marker behind it is still a torn tail.
TEST(KeyValueRecovery, DamagedFinalTransactionIsNeverCutOff) {
  using FK = KeyValueFrameError::Kind;
  const std::vector<Op> one_put = {{"delta", "four"}};
  const std::vector<Op> one_delete = {{"gamma", std::nullopt}};
  const std::vector<Op> two_puts = {{"delta", "four"}, {"eps", "five"}};
  // Offsets inside the final transaction (put = tag, key field, value field).
  const std::uint64_t delta_value = 1 + 8 + 5 + 8;              // first value byte of "delta"
  const std::uint64_t eps_key_crc = 1 + 8 + 5 + 8 + 4 + 1 + 4;  // CRC of the key "eps"
  const std::uint64_t eps_value = 22 + 4 + 1 + 8 + 3 + 8 + 2;   // a value byte of "eps"
  struct Case {
    const char* name;
    std::vector<Op> last;
    std::uint64_t offset;  // in the final transaction
    std::uint8_t xor_mask;
    bool drop_marker;  // remove the final commit marker: an unfinished commit
    bool opens;
  };
  const Case cases[] = {
      {"value byte of a lone put", one_put, delta_value, 0x01, false, false},
      {"key byte of a lone delete", one_delete, 1 + 8, 0x20, false, false},
      {"key CRC of the second put", two_puts, eps_key_crc, 0x80, false, false},
      {"value byte of the second put", two_puts, eps_value, 0x04, false, false},
      {"value byte of the first put", two_puts, delta_value, 0x10, false, false},
      {"lone put without its marker", one_put, delta_value, 0x01, true, true},
      {"second put without the marker", two_puts, eps_value, 0x04, true, true},
  };
  TempDir dir;
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / ("s" + std::to_string(i++) + ".kv");
    Log log = write_log(p, c.last);
    B file = log.file;
    ASSERT_LT(log.last_start + c.offset, file.size() - 1);
    file[log.last_start + c.offset] ^= c.xor_mask;
    if (c.drop_marker) {
      ASSERT_EQ(file.back(), 0x08);
      file.pop_back();
    }
    write_file(p, file);

    auto replayed = KeyValueStore::replay(p);
    auto store = KeyValueStore::open(p);
    if (c.opens) {
      ASSERT_TRUE(store) << store.error().full_message();
      EXPECT_TRUE(store->poisoned());
      EXPECT_EQ(contents(*store), log.before_last);
      EXPECT_EQ(fs::file_size(p), log.last_start);
      continue;
    }
    ASSERT_FALSE(replayed);
    EXPECT_TRUE(KeyValueStoreError::is(replayed.error(), KeyValueStoreErrorKind::kInvalidFrame));
    ASSERT_FALSE(store);
    EXPECT_TRUE(KeyValueStoreError::is(store.error(), KeyValueStoreErrorKind::kInvalidFrame))
        << store.error().full_message();
    EXPECT_EQ(store.error().message(), "a frame in the key-value store could not be read");
    const auto* frame = store.error().detail<KeyValueFrameError>();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->kind, FK::kInvalidCrc);
    EXPECT_EQ(read_file(p), file);  // the committed transaction is still on disk
  }
}

// A checkpoint begun between a transaction's commit and its completion would rebuild the store
// from a snapshot that lacks the transaction and then discard its pending records: the commit
// reported success and its data was gone. The checkpoint is refused until the completion.
TEST(KeyValueRecovery, CheckpointWaitsForACommittedTransaction) {
  TempDir dir;
  auto store = KeyValueStore::create(dir / "1.kv");
  ASSERT_TRUE(store);
  commit(*store, {{"a", "1"}});
  auto txn = store->begin();
  ASSERT_TRUE(txn);
  ASSERT_TRUE(txn->put("b", "2"));
  ASSERT_TRUE(txn->partial_complete());

  auto refused = store->checkpoint(dir / "2.kv");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(KeyValueStoreError::is(refused.error(), KeyValueStoreErrorKind::kTransactionActive))
      << refused.error().full_message();
  EXPECT_EQ(refused.error().message(), "a transaction is already active");
  EXPECT_FALSE(fs::exists(dir / "2.kv"));
  EXPECT_FALSE(store->poisoned());
  EXPECT_FALSE(store->active());
  EXPECT_EQ(store->path(), dir / "1.kv");

  txn->full_complete();
  const State want = {{"a", "1"}, {"b", "2"}};
  EXPECT_EQ(contents(*store), want);
  ASSERT_TRUE(store->checkpoint(dir / "2.kv"));
  EXPECT_EQ(contents(*store), want);
  store = fail(Error::generic("closed"));
  auto reopened = KeyValueStore::open(dir / "2.kv");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(contents(*reopened), want);
}

// A committed transaction that was dropped without its completion poisons the store; a
// checkpoint is still the way out of that state.
TEST(KeyValueRecovery, CheckpointAfterADroppedCommittedTransaction) {
  TempDir dir;
  auto store = KeyValueStore::create(dir / "1.kv");
  ASSERT_TRUE(store);
  commit(*store, {{"a", "1"}});
  {
    auto txn = store->begin();
    ASSERT_TRUE(txn);
    ASSERT_TRUE(txn->put("b", "2"));
    ASSERT_TRUE(txn->partial_complete());
  }
  EXPECT_TRUE(store->poisoned());
  ASSERT_TRUE(store->checkpoint(dir / "2.kv"));
  EXPECT_FALSE(store->poisoned());
  EXPECT_EQ(contents(*store), (State{{"a", "1"}}));
  commit(*store, {{"c", "3"}});
  EXPECT_EQ(contents(*store), (State{{"a", "1"}, {"c", "3"}}));
}

// The checkpoint writes under "<destination>.tmp" and clears a leftover there first. When that
// name is the store's own file, clearing it deleted the only durable copy of the store before
// the new file was complete: a failed write then left no store at all.
TEST(KeyValueRecovery, CheckpointNeverRemovesTheStoresOwnFile) {
  TempDir dir;
  const fs::path own = dir / "s.kv.tmp";
  State want;
  {
    auto store = KeyValueStore::create(own);
    ASSERT_TRUE(store);
    commit(*store, {{"a", "1"}, {"b", std::string(100, 'b')}});
    want = contents(*store);
    Result<void> r;
    {
      ScopedFault fault(FaultOp::kWrite, 1, EIO, dir.path.string());
      r = store->checkpoint(dir / "s.kv");
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(KeyValueStoreError::is(r.error(), KeyValueStoreErrorKind::kFileCreate))
        << r.error().full_message();
    EXPECT_EQ(store->path(), own);
    EXPECT_EQ(contents(*store), want);
  }
  ASSERT_TRUE(fs::exists(own));
  auto reopened = KeyValueStore::open(own);
  ASSERT_TRUE(reopened) << reopened.error().full_message();
  EXPECT_EQ(contents(*reopened), want);
  EXPECT_FALSE(fs::exists(dir / "s.kv"));
}

// A leftover of an interrupted checkpoint under the temporary name is not the store's file and
// is cleared.
TEST(KeyValueRecovery, CheckpointClearsALeftoverTemporaryFile) {
  TempDir dir;
  auto store = KeyValueStore::create(dir / "1.kv");
  ASSERT_TRUE(store);
  commit(*store, {{"a", "1"}});
  write_file(dir / "2.kv.tmp", B{0x97, 0x4e, 0xa1});
  ASSERT_TRUE(store->checkpoint(dir / "2.kv"));
  EXPECT_FALSE(fs::exists(dir / "2.kv.tmp"));
  EXPECT_EQ(contents(*store), (State{{"a", "1"}}));
}

// Removing the replaced file fails after the switch, or the directory's sync that makes the
// removal durable does (the checkpoint's third sync, after the new file's and the one that makes
// its name durable): the store already lives in the new file, which reopens with everything; it
// stays poisoned until a checkpoint succeeds, so that nothing commits to the new file while the
// old one may still come back after a power cut.
TEST(KeyValueRecovery, FailedRemovalOfTheReplacedFile) {
  for (const auto& [op, nth] : {std::pair{FaultOp::kRemove, 1u}, std::pair{FaultOp::kSync, 3u}}) {
    SCOPED_TRACE(static_cast<int>(op));
    TempDir dir;
    State want;
    {
      auto store = KeyValueStore::create(dir / "1.kv");
      ASSERT_TRUE(store);
      commit(*store, {{"a", "1"}});
      commit(*store, {{"b", "2"}, {"a", std::nullopt}});
      want = contents(*store);
      Result<void> r;
      {
        ScopedFault fault(op, nth, EIO, dir.path.string());
        r = store->checkpoint(dir / "2.kv");
      }
      ASSERT_FALSE(r);
      EXPECT_TRUE(KeyValueStoreError::is(r.error(), KeyValueStoreErrorKind::kFileDelete));
      EXPECT_EQ(r.error().message(), "could not delete file at: " + (dir / "1.kv").string());
      EXPECT_EQ(store->path(), dir / "2.kv");
      EXPECT_TRUE(store->poisoned());
      EXPECT_EQ(contents(*store), want);
      ASSERT_FALSE(store->begin());
      ASSERT_TRUE(store->checkpoint(dir / "3.kv"));
      EXPECT_FALSE(store->poisoned());
      commit(*store, {{"c", "3"}});
      want["c"] = "3";
    }
    auto reopened = KeyValueStore::open(dir / "3.kv");
    ASSERT_TRUE(reopened);
    EXPECT_EQ(contents(*reopened), want);
  }
}

// The checkpoint's file is written under a temporary name, but a failure to create it names the
// destination the caller asked for, as every other checkpoint error does.
TEST(KeyValueRecovery, CheckpointCreateFailureNamesTheDestination) {
  TempDir dir;
  auto store = KeyValueStore::create(dir / "1.kv");
  ASSERT_TRUE(store);
  commit(*store, {{"a", "1"}});
  const fs::path dest = dir / "missing" / "2.kv";
  auto r = store->checkpoint(dest);
  ASSERT_FALSE(r);
  EXPECT_TRUE(KeyValueStoreError::is(r.error(), KeyValueStoreErrorKind::kFileCreate));
  EXPECT_EQ(r.error().message(), "could not create file at: " + dest.string());
  const auto* named = r.error().detail<KeyValueStorePath>();
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named->path, dest.string());
  EXPECT_EQ(store->path(), dir / "1.kv");
  EXPECT_EQ(contents(*store), (State{{"a", "1"}}));
}

// The bytes a written checkpoint of the store gives (the old file kept).
B written_checkpoint(KeyValueStore& store, const fs::path& to) {
  auto cp = store.begin_checkpoint(to);
  EXPECT_TRUE(cp) << cp.error().full_message();
  if (!cp) return {};
  auto w = cp->write();
  EXPECT_TRUE(w) << w.error().full_message();
  auto c = store.commit_checkpoint(*cp, false);
  EXPECT_TRUE(c) << c.error().full_message();
  return read_file(to);
}

// A file is taken for a checkpoint's image exactly when a written checkpoint would give the
// same bytes; only then does the checkpoint rename it. Files made by transactions of every shape
// (keys out of order, a key put twice, a delete, two commits, none at all, meta records), by a
// checkpoint, and reopened from disk.
TEST(KeyValueRecovery, AFileIsRenamedByACheckpointOnlyWhenItIsTheCheckpointsImage) {
  struct Case {
    const char* name;
    KeyValueMeta meta;
    std::vector<std::vector<Op>> commits;
    bool checkpointed;  // checkpointed once (written) after the commits
    bool image;
  };
  const std::string big(5000, 'v');  // commits that cross a page
  const std::vector<Case> cases = {
      {"ascending puts", {}, {{{"a", "1"}, {"b", big}, {"c", "3"}}}, false, true},
      {"with meta", {{1, Bytes{7, 8}}}, {{{"a", "1"}, {"b", "2"}}}, false, true},
      {"keys out of order", {}, {{{"b", "2"}, {"a", "1"}}}, false, false},
      {"a key put twice", {}, {{{"a", "1"}, {"a", "2"}}}, false, false},
      {"a delete", {}, {{{"a", "1"}, {"z", std::nullopt}}}, false, false},
      {"two commits", {}, {{{"a", "1"}}, {{"b", "2"}}}, false, false},
      {"no commit", {}, {}, false, false},
      {"two commits, checkpointed", {}, {{{"a", "1"}}, {{"b", big}}}, true, true},
      {"nothing left, checkpointed", {}, {{{"a", "1"}}, {{"a", std::nullopt}}}, true, true},
      {"meta, two commits, checkpointed",
       {{3, Bytes{1}}},
       {{{"b", "2"}}, {{"a", "1"}}},
       true,
       true},
  };
  for (const Case& c : cases) {
    for (bool reopen : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (reopen ? ", reopened" : ""));
      TempDir dir;
      fs::path at = dir / "1.kv";
      std::optional<KeyValueStore> store;
      {
        auto made = KeyValueStore::create(at, c.meta);
        ASSERT_TRUE(made);
        store.emplace(std::move(*made));
      }
      for (const auto& ops : c.commits) commit(*store, ops);
      if (c.checkpointed) {
        (void)written_checkpoint(*store, dir / "2.kv");
        at = dir / "2.kv";
      }
      if (reopen) {
        store.reset();
        auto opened = KeyValueStore::open(at);
        ASSERT_TRUE(opened) << opened.error().full_message();
        store.emplace(std::move(*opened));
      }
      const State want = contents(*store);
      const B file = read_file(at);
      EXPECT_EQ(store->holds_checkpoint_image(), c.image);
      EXPECT_EQ(written_checkpoint(*store, dir / "w.kv") == file, c.image);
      // The written checkpoint switched the store to w.kv, which is an image in every case.
      ASSERT_EQ(store->path(), dir / "w.kv");
      EXPECT_TRUE(store->holds_checkpoint_image());
      const B image = read_file(dir / "w.kv");
      struct stat before {};
      ASSERT_EQ(::stat((dir / "w.kv").c_str(), &before), 0);
      ASSERT_TRUE(store->checkpoint(dir / "r.kv"));
      struct stat after {};
      ASSERT_EQ(::stat((dir / "r.kv").c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);  // renamed, not written
      EXPECT_FALSE(fs::exists(dir / "w.kv"));
      EXPECT_EQ(read_file(dir / "r.kv"), image);
      EXPECT_EQ(store->path(), dir / "r.kv");
      EXPECT_FALSE(store->poisoned());
      EXPECT_EQ(contents(*store), want);
      // The renamed file takes commits and is written anew by the next checkpoint.
      commit(*store, {{"n", "new"}});
      EXPECT_FALSE(store->holds_checkpoint_image());
      ASSERT_TRUE(store->checkpoint(dir / "x.kv"));
      struct stat rewritten {};
      ASSERT_EQ(::stat((dir / "x.kv").c_str(), &rewritten), 0);
      EXPECT_NE(rewritten.st_ino, before.st_ino);
      EXPECT_FALSE(fs::exists(dir / "r.kv"));
      State more = want;
      more["n"] = "new";
      EXPECT_EQ(contents(*store), more);
      store.reset();
      auto reopened = KeyValueStore::open(dir / "x.kv");
      ASSERT_TRUE(reopened) << reopened.error().full_message();
      EXPECT_EQ(contents(*reopened), more);
    }
  }
}

// A reader that holds the snapshot from before a renaming checkpoint keeps reading it; a
// renaming checkpoint that fails leaves the store poisoned, as a written one does, and in the
// file where it is: at the old name when the rename failed, at the new one when only the
// directory's sync did. Either way the store reopens with everything.
TEST(KeyValueRecovery, RenamingCheckpointFailures) {
  for (FaultOp op : {FaultOp::kRename, FaultOp::kSync}) {
    SCOPED_TRACE(static_cast<int>(op));
    TempDir dir;
    auto store = KeyValueStore::create(dir / "1.kv");
    ASSERT_TRUE(store);
    commit(*store, {{"a", "1"}, {"b", "2"}});
    ASSERT_TRUE(store->holds_checkpoint_image());
    const State want = contents(*store);
    auto held = store->read();
    ASSERT_TRUE(held);
    Result<void> r;
    {
      ScopedFault fault(op, 1, EIO, dir.path.string());
      r = store->checkpoint(dir / "2.kv");
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(store->poisoned());
    EXPECT_FALSE(store->begin());
    const fs::path where = op == FaultOp::kRename ? dir / "1.kv" : dir / "2.kv";
    EXPECT_EQ(store->path(), where);
    EXPECT_TRUE(fs::exists(where));
    EXPECT_EQ(fs::exists(dir / "1.kv") + fs::exists(dir / "2.kv"), 1);
    EXPECT_EQ(contents(*store), want);
    State seen;
    for (const auto& [k, loc] : held->snapshot().entries) {
      auto v = held->value_at(loc);
      seen[std::string(k.as_view())] = std::string(v.begin(), v.end());
    }
    EXPECT_EQ(seen, want);
    // A poisoned store's checkpoint is written; it clears the poison.
    ASSERT_TRUE(store->checkpoint(dir / "3.kv"));
    EXPECT_FALSE(store->poisoned());
    commit(*store, {{"c", "3"}});
    store = KeyValueStore::open(dir / "3.kv");
    ASSERT_TRUE(store) << store.error().full_message();
    State more = want;
    more["c"] = "3";
    EXPECT_EQ(contents(*store), more);
  }
}

}  // namespace
}  // namespace oskel::bytes
