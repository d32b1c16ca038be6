// Document collections in the live set: one shared state per collection, its set of files, and
// the removal that refuses a collection still in use.

#include <gtest/gtest.h>

#include "live_set_test_support.h"
#include "oskel/bytes/store/kernel/live_set/quarantine.h"
#include "oskel/bytes/store/store_metrics.h"

namespace oskel::bytes {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Writes a store file to disk, because open_collection fails on a missing one. The store created
// here is closed again on return, so the live set opens the file afresh. Errors are thrown because
// ASSERT macros cannot be used in a function that returns a value.
DocumentCollectionModel make_collection(const LiveDir& dir, unsigned n) {
  DocumentCollectionModel e{fid(n), dir / ("c" + std::to_string(n) + ".docc"), Schema::Docs, {}};
  auto s = KeyValueStore::create(e.path);
  if (!s) throw std::runtime_error(s.error().full_message());
  return e;
}

TEST(LiveSetCollection, OpenSharesOneStateAndFailsOnAMissingFile) {
  LiveDir dir;
  LiveSet live;
  auto e = make_collection(dir, 1);
  auto a = live.open_collection(e);
  auto b = live.open_collection(e);
  ASSERT_TRUE(a && b);
  // Both results hold pointers, so this compares identity: the second open returned the first
  // one's state, not an equal copy.
  EXPECT_EQ(*a, *b);
  DocumentCollectionModel missing{fid(2), dir / "none.docc", Schema::Docs, {}};
  auto m = live.open_collection(missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "could not open key-value store");
}

TEST(LiveSetCollection, RemovalRefusesACollectionStillInUse) {
  LiveDir dir;
  LiveSet live;
  auto e = make_collection(dir, 1);
  const auto key = CollectionKey::from(e);
  auto state = live.open_collection(e);
  ASSERT_TRUE(state);
  const fs::path checkpoint = dir / "c1.1.docc";
  live.add_collection_file(key, checkpoint);
  live.add_collection_file(key, checkpoint);  // already there: no change
  // Opening already put one file in the set, so the checkpoint makes two; adding it again leaves
  // two.
  EXPECT_EQ(live.collection_files(key).size(), 2u);
  auto remove = [&] {
    auto g = live.lock_collections();
    live.remove_collection(g, e);
  };
  // The state is still held here as well, so this message shows that checkpoints are checked
  // before references.
  EXPECT_EQ(panic_message(remove), "attempt to remove entry with active checkpoints");
  live.remove_collection_file(key, dir / "other.docc");  // not in the set: no change
  EXPECT_EQ(live.collection_files(key).size(), 2u);
  live.remove_collection_file(key, checkpoint);
  EXPECT_EQ(panic_message(remove), "attempt to remove entry with active references");
  EXPECT_EQ(live.collection_files(key).size(), 1u);  // put back
  {
    auto reader = (*state)->store.read();
    ASSERT_TRUE(reader);
    // Dropping the last outside reference while the reader lives gets removal past the reference
    // check, leaving the open reader as the reason for refusal.
    state->reset();
    EXPECT_EQ(panic_message(remove), "attempt to remove entry with active readers or writers");
  }
  // Removed by the sweep: file deleted, counted once.
  const auto before = StoreMetrics::get().doccoll_remove.get();
  // The reader went out of scope with the block above; with no checkpoint, reference or reader
  // left, the sweep can remove the collection.
  RemovedFiles removed;
  removed.collections = {e};
  removed.sweep(live);
  EXPECT_FALSE(fs::exists(e.path));
  // The counter is compared with an earlier reading, so the check does not depend on its starting
  // value.
  EXPECT_EQ(StoreMetrics::get().doccoll_remove.get() - before, 1u);
  EXPECT_TRUE(live.collection_files(key).empty());
  remove();  // absent: nothing to do
}

TEST(LiveSetCollection, SweepRemovesSupersededFilesAndStopsOnAMissingCollection) {
  LiveDir dir;
  LiveSet live;
  auto e = make_collection(dir, 1);
  const auto key = CollectionKey::from(e);
  // The returned state is dropped at once, yet the collection stays registered. Without this open,
  // adding a file below would stop with the "missing document collection" panic.
  ASSERT_TRUE(live.open_collection(e));
  const fs::path old_file = dir / "c1.old.docc";
  touch(old_file);
  live.add_collection_file(key, old_file);
  RemovedFiles removed;
  removed.collection_files = {{old_file, key}};
  removed.sweep(live);
  EXPECT_FALSE(fs::exists(old_file));
  // Only the superseded file left the set; the entry made by opening the collection remains.
  EXPECT_EQ(live.collection_files(key).size(), 1u);
  EXPECT_EQ(panic_message([&] {
              live.add_collection_file(CollectionKey{fid(9), Schema::Docs}, old_file);
            }),
            "missing document collection");
}

}  // namespace
}  // namespace oskel::bytes
