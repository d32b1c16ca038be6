/*
 * Makes one chosen write, sync, rename or removal of the key-value store fail and checks which
 * commits are left, in the open store and after reopening the file. A State map mirrors what was
 * committed and is compared with the store's full contents. ScopedFault limits each failure to a
 * block, so the checks after it run on working I/O. Failed commits and checkpoints must poison the
 * store without losing earlier commits, and a later successful checkpoint lifts the poisoning.
 */
#include <gtest/gtest.h>

#include "kv_test_support.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/std/platform/fault.h"

namespace oskel::bytes {
namespace {

using namespace kvtest;

using platform::FaultOp;
using platform::ScopedFault;

// Writes two records per transaction, so a commit applied only by half would show up as a missing
// "-2" key. An error in any step returns early and drops the unfinished transaction.
Result<void> try_commit(KeyValueStore& store, const std::string& key, const std::string& value) {
  auto txn = OSKEL_TRY(store.begin());
  OSKEL_TRY(txn.put(key, value));
  OSKEL_TRY(txn.put(key + "-2", value));
  OSKEL_TRY(txn.partial_complete());
  txn.full_complete();
  return {};
}

// A store with three commits; returns its state.
State seed(KeyValueStore& store) {
  State s;
  for (int i = 0; i < 3; ++i) {
    const std::string k = "k" + std::to_string(i);
    EXPECT_TRUE(try_commit(store, k, "v" + std::to_string(i)));
    s[k] = s[k + "-2"] = "v" + std::to_string(i);
  }
  return s;
}

// One failure point inside a commit and the outcome expected from it.
struct CommitFault {
  const char* name;
  FaultOp op;
  // Counts from 1 among calls of the same operation while the fault is armed.
  std::uint32_t nth;
  std::size_t value_size;  // > 4096 makes the commit cross a page: records, sync, marker, sync
  KeyValueStoreErrorKind want;
  bool may_survive;  // the failed transaction's marker may have reached the file
};

// The parameterized cases run as Faults/KeyValueCrash, apart from the plain tests of the same name
// below.
class KeyValueCrash : public testing::TestWithParam<CommitFault> {};

TEST_P(KeyValueCrash, FailedCommitLeavesEveryEarlierCommit) {
  const CommitFault& c = GetParam();
  TempDir dir;
  const fs::path p = dir / "s.kv";
  State before;
  {
    auto store = KeyValueStore::create(p);
    ASSERT_TRUE(store);
    before = seed(*store);
    Result<void> r;
    {
      // Armed only after the seed commits, so nth counts the calls of the failing commit alone.
      ScopedFault fault(c.op, c.nth, EIO, dir.path.string());
      r = try_commit(*store, "failed", std::string(c.value_size, 'f'));
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(KeyValueStoreError::is(r.error(), c.want)) << r.error().full_message();
    EXPECT_TRUE(store->poisoned());
    EXPECT_EQ(contents(*store), before);  // the snapshot never saw it
    // A poisoned store still answers reads but refuses new transactions.
    auto refused = store->begin();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(KeyValueStoreError::is(refused.error(), KeyValueStoreErrorKind::kPoisoned));
  }
  // The scope above has closed the first store, so this reads what is really in the file.
  auto reopened = KeyValueStore::open(p);
  ASSERT_TRUE(reopened) << reopened.error().full_message();
  State got = contents(*reopened);
  // Where the marker may have been written, both outcomes are valid, but the failed commit must
  // then be there with both of its records.
  if (c.may_survive && got.contains("failed")) {
    State with = before;
    with["failed"] = with["failed-2"] = std::string(c.value_size, 'f');
    EXPECT_EQ(got, with);
  } else {
    EXPECT_EQ(got, before);
  }
  // A later commit never carries records of the failed one along.
  ASSERT_TRUE(try_commit(*reopened, "next", "n"));
  // Assigning an error destroys the store held by the result, which closes the file before it is
  // opened again.
  reopened = fail(Error::generic("closed"));
  auto again = KeyValueStore::open(p);
  ASSERT_TRUE(again);
  // Added to what the first reopening found, so a surviving failed commit must also stay.
  got.emplace("next", "n");
  got.emplace("next-2", "n");
  EXPECT_EQ(contents(*again), got);
}

// A 10 byte value puts records and marker into one write, so when its sync fails the marker may
// already be in the file. With 5000 bytes, write 1 and sync 1 belong to the records and write 2
// and sync 2 to the marker; a failure at records_sync comes before any marker, so nothing of the
// commit may survive.
INSTANTIATE_TEST_SUITE_P(
    Faults, KeyValueCrash,
    testing::Values(
        CommitFault{"write_in_page", FaultOp::kWrite, 1, 10, KeyValueStoreErrorKind::kWrite, false},
        CommitFault{"sync_in_page", FaultOp::kSync, 1, 10, KeyValueStoreErrorKind::kFlush, true},
        CommitFault{"records_write", FaultOp::kWrite, 1, 5000, KeyValueStoreErrorKind::kWrite,
                    false},
        CommitFault{"records_sync", FaultOp::kSync, 1, 5000, KeyValueStoreErrorKind::kFlush, false},
        CommitFault{"marker_write", FaultOp::kWrite, 2, 5000, KeyValueStoreErrorKind::kWrite,
                    false},
        CommitFault{"marker_sync", FaultOp::kSync, 2, 5000, KeyValueStoreErrorKind::kFlush, true}),
    [](const testing::TestParamInfo<CommitFault>& info) { return std::string(info.param.name); });

struct CheckpointFault {
  const char* name;
  FaultOp op;
  std::uint32_t nth;
};

class KeyValueCheckpointCrash : public testing::TestWithParam<CheckpointFault> {};

TEST_P(KeyValueCheckpointCrash, FailedCheckpointLeavesTheOldFileTheStore) {
  const CheckpointFault& c = GetParam();
  TempDir dir;
  const fs::path p = dir / "1.kv";
  const fs::path dest = dir / "2.kv";
  auto store = KeyValueStore::create(p);
  ASSERT_TRUE(store);
  State before = seed(*store);
  // Enough data for several checkpoint writes.
  ASSERT_TRUE(try_commit(*store, "big", std::string(3 << 20, 'b')));
  before["big"] = before["big-2"] = std::string(3 << 20, 'b');

  Result<void> r;
  {
    ScopedFault fault(c.op, c.nth, EIO, dir.path.string());
    r = store->checkpoint(dest);
  }
  ASSERT_FALSE(r);
  // Must hold for the rename and directory_sync cases too, so a failed checkpoint has to clean up
  // under both the temporary and the final name.
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(dir / "2.kv.tmp"));
  EXPECT_EQ(store->path(), p);
  EXPECT_TRUE(store->poisoned());
  EXPECT_FALSE(store->active());
  // Poisoning blocks new transactions, not reads, and the store still points at the old file.
  EXPECT_EQ(contents(*store), before);

  // The store recovers through a checkpoint that succeeds.
  ASSERT_TRUE(store->checkpoint(dir / "3.kv"));
  EXPECT_FALSE(store->poisoned());
  ASSERT_TRUE(try_commit(*store, "after", "a"));
  before["after"] = before["after-2"] = "a";
  store = fail(Error::generic("closed"));
  auto reopened = KeyValueStore::open(dir / "3.kv");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(contents(*reopened), before);
}

TEST_P(KeyValueCheckpointCrash, OldFileReopensAfterAFailedCheckpoint) {
  const CheckpointFault& c = GetParam();
  TempDir dir;
  const fs::path p = dir / "1.kv";
  State before;
  {
    auto store = KeyValueStore::create(p);
    ASSERT_TRUE(store);
    before = seed(*store);
    ASSERT_TRUE(try_commit(*store, "big", std::string(3 << 20, 'b')));
    before["big"] = before["big-2"] = std::string(3 << 20, 'b');
    // Declared after store, so it is disarmed before the store closes.
    ScopedFault fault(c.op, c.nth, EIO, dir.path.string());
    ASSERT_FALSE(store->checkpoint(dir / "2.kv"));
  }
  // As after a crash: the old file is complete and still the store.
  auto reopened = KeyValueStore::open(p);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(contents(*reopened), before);
  EXPECT_FALSE(fs::exists(dir / "2.kv"));
}

// Sync 1 is the one of the new file and sync 2 the one of its directory, with the rename between
// them.
INSTANTIATE_TEST_SUITE_P(Faults, KeyValueCheckpointCrash,
                         testing::Values(CheckpointFault{"first_write", FaultOp::kWrite, 1},
                                         CheckpointFault{"second_write", FaultOp::kWrite, 2},
                                         CheckpointFault{"file_sync", FaultOp::kSync, 1},
                                         CheckpointFault{"rename", FaultOp::kRename, 1},
                                         CheckpointFault{"directory_sync", FaultOp::kSync, 2}),
                         [](const testing::TestParamInfo<CheckpointFault>& info) {
                           return std::string(info.param.name);
                         });

TEST(KeyValueCrash, FailedCreateLeavesNoFile) {
  TempDir dir;
  // Both rounds use the same name, and the create after the loop succeeds on it, so a failed
  // create must leave nothing in the way.
  for (auto op : {FaultOp::kWrite, FaultOp::kSync}) {
    ScopedFault fault(op, 1, EIO, dir.path.string());
    auto r = KeyValueStore::create(dir / "c.kv", {{1, {1, 2, 3}}});
    ASSERT_FALSE(r);
    EXPECT_FALSE(fs::exists(dir / "c.kv"));
  }
  ASSERT_TRUE(KeyValueStore::create(dir / "c.kv"));
}

TEST(KeyValueCrash, OpenSyncFailureIsReported) {
  TempDir dir;
  ASSERT_TRUE(KeyValueStore::create(dir / "c.kv"));
  // Armed after the create, so the first sync counted is the one made by open. Its failure is
  // reported as kSync, unlike a failed sync in a commit, which is kFlush.
  ScopedFault fault(FaultOp::kSync, 1, EIO, dir.path.string());
  auto r = KeyValueStore::open(dir / "c.kv");
  ASSERT_FALSE(r);
  EXPECT_TRUE(KeyValueStoreError::is(r.error(), KeyValueStoreErrorKind::kSync));
  EXPECT_EQ(r.error().message(), "sync error");
}

// Aborting a written checkpoint removes the file it created; when that removal fails (here an
// injected failure under the file layer) the file may still hold the checkpoint, so the store is
// poisoned until a checkpoint succeeds, and keeps every commit.
TEST(KeyValueCrash, FailedRemovalOfAnAbortedCheckpoint) {
  TempDir dir;
  auto store = KeyValueStore::create(dir / "1.kv");
  ASSERT_TRUE(store);
  const State want = seed(*store);
  {
    auto cp = store->begin_checkpoint(dir / "2.kv");
    ASSERT_TRUE(cp);
    ASSERT_TRUE(cp->write());
    // Taken first to prove that the removal was really attempted and hit the fault.
    const std::uint64_t fired = platform::fired_fault_count(FaultOp::kRemove);
    ScopedFault fault(FaultOp::kRemove, 1, EIO, "2.kv");
    cp->abort();
    EXPECT_EQ(platform::fired_fault_count(FaultOp::kRemove), fired + 1);
  }
  EXPECT_TRUE(fs::exists(dir / "2.kv"));
  EXPECT_TRUE(store->poisoned());
  EXPECT_FALSE(store->begin());
  EXPECT_EQ(contents(*store), want);
  // Uses a fresh name, since 2.kv is still on disk.
  ASSERT_TRUE(store->checkpoint(dir / "3.kv"));
  EXPECT_FALSE(store->poisoned());
  EXPECT_EQ(contents(*store), want);
}

}  // namespace
}  // namespace oskel::bytes
