#include <gtest/gtest.h>

#include "kv_test_support.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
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
  EXPECT_EQ(
      stop(31, 40).rfind("the range of operations isn't consistent with the current snapshot", 0),
      0u);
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

// Copies of the snapshot map are independent of their source (they share its sorted base but
// never its changes), a map moved from is usable again, and rounds of erasing and inserting keep
// every value.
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

// The snapshot map against a plain ordered map: random puts, replacements and deletes (of base
// keys, overlay keys and absent keys), copies taken along the way and changed on their own, and
// enough changes to merge the overlay into the base many times. Every map, and every copy kept
// unchanged since it was taken, answers lookups, walks and key ranges as its model does.
TEST(KeyValueSnapshot, MapMatchesAPlainMapAcrossCopiesAndMerges) {
  using Map = KeyValueSnapshot::Map;
  using Model = std::map<StoreKey, std::uint64_t>;
  struct Shape {
    const char* name;
    int key_space;  // distinct keys drawn from
    int initial;    // keys of the sorted base built first (from_sorted), 0: none
    int changes;
    int delete_one_in;
  };
  const Shape shapes[] = {
      {"small, no base", 300, 0, 6000, 3},
      {"large base, few changes to it", 60000, 20000, 6000, 4},
      {"large base, changes merged many times", 5000, 4000, 60000, 3},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::mt19937 rng(11);
    // Keys of every form: short, inline of exactly 16 bytes, long with shared prefixes, and
    // prefixes of one another.
    auto key_of = [](int i) {
      switch (i % 4) {
        case 0: return StoreKey::from_bytes("k" + std::to_string(i));
        case 1: return store_key_from_id(static_cast<KeyValueId>(i) * 7919);
        case 2: return StoreKey::from_bytes(std::string(18, 'p') + std::to_string(i));
        default: return StoreKey::from_bytes(std::string(static_cast<std::size_t>(i % 23), 'p'));
      }
    };
    auto loc = [](std::uint64_t v) { return ValueLocation::in_file({v, v + 1}); };

    Model model;
    for (int i = 0; i < shape.initial; ++i)
      model[key_of(static_cast<int>(rng() % shape.key_space))] = rng();
    Map::Entries sorted;
    for (const auto& [k, v] : model) sorted.emplace_back(k, loc(v));
    Map map = Map::from_sorted(std::move(sorted));

    std::vector<std::pair<Map, Model>> kept;    // copies left unchanged since they were taken
    std::optional<std::pair<Map, Model>> fork;  // a copy changed on its own
    auto check = [&](const Map& m, const Model& want) {
      ASSERT_EQ(m.size(), want.size());
      ASSERT_EQ(m.empty(), want.empty());
      auto it = m.begin();
      for (const auto& [k, v] : want) {
        ASSERT_TRUE(it != m.end());
        ASSERT_EQ(it->first, k);
        ASSERT_EQ(it->second.range.start, v);
        ++it;
      }
      ASSERT_TRUE(it == m.end());
      for (int probe = 0; probe < 40; ++probe) {
        const StoreKey k = key_of(static_cast<int>(rng() % shape.key_space));
        const auto w = want.find(k);
        const ValueLocation* got = m.lookup(k);
        ASSERT_EQ(got != nullptr, w != want.end());
        if (got) {
          EXPECT_EQ(got->range.start, w->second);
        }
        ASSERT_EQ(m.contains(k), w != want.end());
        ASSERT_EQ(m.find(k) == m.end(), w == want.end());
        // A range between two probes, each end included or not, walks as the model's does.
        const StoreKey k2 = key_of(static_cast<int>(rng() % shape.key_space));
        const StoreKeyRange range{
            rng() % 2 ? StoreKeyBound::included(k) : StoreKeyBound::excluded(k),
            rng() % 2 ? StoreKeyBound::included(k2) : StoreKeyBound::excluded(k2)};
        std::vector<std::uint64_t> seen, expected;
        for (const auto& [rk, rv] : range.within(m)) seen.push_back(rv.range.start);
        for (const auto& [rk, rv] : range.within(want)) expected.push_back(rv);
        ASSERT_EQ(seen, expected);
      }
    };

    for (int c = 0; c < shape.changes; ++c) {
      const StoreKey k = key_of(static_cast<int>(rng() % shape.key_space));
      if (rng() % shape.delete_one_in == 0) {
        ASSERT_EQ(map.erase(k), model.erase(k));
      } else if (rng() % 2 == 0) {
        const std::uint64_t v = rng();
        const bool inserted = map.emplace(k, loc(v));
        ASSERT_EQ(inserted, model.emplace(k, v).second);
      } else {
        const std::uint64_t v = rng();
        const bool absent = !model.contains(k);
        ASSERT_EQ(map.insert_or_assign(k, loc(v)), absent);
        model[k] = v;
      }
      if (c % 997 == 0) kept.emplace_back(map, model);
      if (c % 2503 == 0) fork.emplace(map, model);
      if (fork && c % 3 == 0) {
        // The copy takes changes of its own, which its source never sees.
        const StoreKey f = key_of(static_cast<int>(rng() % shape.key_space));
        ASSERT_EQ(fork->first.erase(f), fork->second.erase(f));
      }
      if (c % 1999 == 0) check(map, model);
    }
    check(map, model);
    if (fork) {
      check(fork->first, fork->second);
    }
    for (const auto& [m, want] : kept) check(m, want);
    // The changes were merged into the base along the way.
    if (shape.changes > 10000) {
      EXPECT_GT(map.base_size(), 0u);
    }

    Map moved = std::move(map);
    check(moved, model);
    EXPECT_TRUE(map.empty());  // NOLINT: a map moved from is empty
    EXPECT_TRUE(map.begin() == map.end());
  }
}

// The block allocator of the replay's log and the maps' bases: blocks below 32 MiB come from the
// ordinary allocator, larger ones are aligned to whole huge pages; each holds what is written to it.
TEST(KeyValueSnapshot, BlockAllocatorBlocksHoldTheirContents) {
  struct Item {
    std::uint64_t a, b, c, d;
  };
  using Alloc = KeyValueBlockAllocator<Item>;
  constexpr std::size_t kLarge = (std::size_t{32} << 20) / sizeof(Item);
  const std::size_t sizes[] = {1, 1000, kLarge - 1, kLarge, kLarge + 12345};
  for (const std::size_t n : sizes) {
    SCOPED_TRACE(n);
    std::vector<Item, Alloc> v;
    v.reserve(n);
    for (std::size_t i = 0; i < n; ++i) v.push_back({i, ~i, i * 3, 7});
    if (n >= kLarge) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % Alloc::kHugePage, 0u);
    }
    bool same = true;
    for (std::size_t i = 0; i < n; ++i)
      same = same && v[i].a == i && v[i].b == ~i && v[i].c == i * 3;
    EXPECT_TRUE(same);
    std::vector<Item, Alloc> copy = v;  // a second block of the same size, freed first
    EXPECT_EQ(copy.back().a, n - 1);
  }
}

}  // namespace
}  // namespace oskel::bytes
