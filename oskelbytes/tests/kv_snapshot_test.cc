#include <gtest/gtest.h>

#include "kv_test_support.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {
namespace {

using namespace kvtest;



TEST(KeyValueSnapshot, CopyOnWriteOnlyWhenShared) {
  KeyValueSnapshot::Slot slot = std::make_shared<KeyValueSnapshot>();
  slot->applied = 8;
  std::vector<KeyValueCommittedEntry> e1;
  e1.push_back(KeyValueCommittedEntry::make_put(StoreKey::from_bytes("a"),
                                                ValueLocation::in_file({10, 11})));
  KeyValueSnapshot* first = slot.get();
  KeyValueSnapshot::apply(slot, 8, 20, std::move(e1));
  EXPECT_EQ(slot.get(), first);  // unshared: changed in place

  std::shared_ptr<const KeyValueSnapshot> held = slot;
  std::vector<KeyValueCommittedEntry> e2;
  e2.push_back(KeyValueCommittedEntry::make_delete(StoreKey::from_bytes("a")));
  KeyValueSnapshot::apply(slot, 20, 30, std::move(e2));
  EXPECT_NE(slot.get(), held.get());
  EXPECT_EQ(held->entries.size(), 1u);
  EXPECT_EQ(held->applied, 20u);
  EXPECT_TRUE(slot->entries.empty());
  EXPECT_EQ(slot->applied, 30u);

  auto stop = [&](std::uint64_t from, std::uint64_t to) {
    auto r = catch_panic([&] { KeyValueSnapshot::apply(slot, from, to, {}); });
    return r ? std::string() : r.error().message();
  };
  EXPECT_EQ(stop(31, 40).rfind("the range of operations isn't consistent with the current snapshot", 0), 0u);
  EXPECT_EQ(stop(30, 29), "the range of operations doesn't move forwards");
}

// Readers on other threads keep a stable view while the writer commits and checkpoints: every
// key of a reader shows the same generation (transactions are atomic), and re-reading gives the
// same bytes however far the writer has gone.
TEST(KeyValueSnapshot, ReadersStayStableWhileTheWriterCommits) {
  TempDir dir;
  auto created = KeyValueStore::create(dir / "0.kv");
  ASSERT_TRUE(created);
  KeyValueStore store = std::move(*created);
  constexpr int kKeys = 8;
  constexpr int kGenerations = 150;

  std::mutex publish;  // hands the current snapshot to readers; held across checkpoint commits
  std::shared_ptr<const KeyValueSnapshot> current = store.snapshot();
  {
    auto r = store.read();
    ASSERT_TRUE(r);
  }
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<long> reads{0};

  auto reader_loop = [&](int seed) {
    int last_gen = -1;
    while (!done.load(std::memory_order_acquire)) {
      std::optional<KeyValueReader> reader;
      {
        std::lock_guard lock(publish);
        auto r = KeyValueReader::open(current, nullptr);
        if (!r) {
          failures.fetch_add(1);
          return;
        }
        reader.emplace(std::move(*r));
      }
      auto first = reader->get("key0");
      const std::string gen = first ? std::string(first->begin(), first->end()) : "";
      for (int round = 0; round < 3; ++round) {
        for (int k = 0; k < kKeys; ++k) {
          auto v = reader->get("key" + std::to_string(k));
          const std::string got = v ? std::string(v->begin(), v->end()) : "";
          if (got != gen) failures.fetch_add(1);
        }
        std::this_thread::yield();
      }
      const int g = gen.empty() ? -1 : std::stoi(gen.substr(4));
      if (g < last_gen) failures.fetch_add(1);  // never goes back in time
      last_gen = g;
      reads.fetch_add(1);
      (void)seed;
    }
  };

  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back(reader_loop, i);

  for (int g = 0; g < kGenerations; ++g) {
    auto txn = store.begin();
    ASSERT_TRUE(txn);
    for (int k = 0; k < kKeys; ++k) {
      ASSERT_TRUE(txn->put("key" + std::to_string(k), "gen-" + std::to_string(g)));
    }
    ASSERT_TRUE(txn->partial_complete());
    auto snap = txn->full_complete();
    {
      std::lock_guard lock(publish);
      current = std::move(snap);
    }
    if (g % 50 == 49) {
      std::lock_guard lock(publish);
      ASSERT_TRUE(store.checkpoint(dir / (std::to_string(g) + ".kv")));
      current = store.snapshot();
    }
  }
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

// The snapshot map's nodes come from a pool of the map's own: a copy is independent of its
// source, a map moved from is usable again, and erased nodes are reused.
TEST(KeyValueSnapshot, MapCopiesAndMovesKeepTheirOwnNodes) {
  using Map = KeyValueSnapshot::Map;
  auto key = [](int i) { return StoreKey::from_bytes("key-" + std::to_string(i)); };
  auto at = [](std::uint64_t s) { return ValueLocation::in_file({s, s + 1}); };
  Map a;
  for (int i = 0; i < 1000; ++i) a.emplace(key(i), at(static_cast<std::uint64_t>(i)));
  Map copy = a;
  for (int i = 0; i < 1000; i += 2) copy.erase(key(i));
  EXPECT_EQ(a.size(), 1000u);
  EXPECT_EQ(copy.size(), 500u);

  Map moved = std::move(a);
  EXPECT_EQ(moved.size(), 1000u);
  a.clear();
  a.emplace(key(7), at(7));  // NOLINT: a map moved from, cleared and used again
  EXPECT_EQ(a.size(), 1u);

  // Rounds of erasing and inserting reuse the freed nodes and keep every value.
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 1000; i += 3) moved.erase(key(i));
    for (int i = 0; i < 1000; i += 3) moved.emplace(key(i), at(static_cast<std::uint64_t>(round)));
  }
  ASSERT_EQ(moved.size(), 1000u);
  EXPECT_EQ(moved.at(key(3)).range.start, 4u);
  EXPECT_EQ(moved.at(key(4)).range.start, 4u);
  EXPECT_EQ(copy.count(key(1)), 1u);
  EXPECT_EQ(copy.count(key(2)), 0u);
}

}  // namespace
}  // namespace oskel::bytes
