// The rowset cache: storing and finding rowsets, a repeated store, the size accounting, trims by
// size (to 90 % of the budget, newest first) and by age (17 h since the last trim, 100 h since
// the last store) on a clock the test drives, the metrics, the listing, and get/set/trim from
// several threads at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "oskel/queries/rowset_cache/rowset_cache.h"
#include "oskel/runtime/engine_metrics.h"
#include "oskel/runtime/system/runtime_tables.h"

namespace oskel::queries {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::uint64_t metric(std::size_t i) { return runtime::QueryMetrics::get().cells[i].load(); }
constexpr std::size_t kSizeBytes = 17, kSizeEntries = 18, kSet = 19, kHit = 20, kMiss = 21,
                      kGc = 22;

// A clock the test moves; it starts 200 hours after its origin, so that a 100-hour cutoff exists.
struct TestClock {
  std::shared_ptr<std::atomic<Clock::rep>> ticks =
      std::make_shared<std::atomic<Clock::rep>>(Clock::duration(200h).count());
  RowsetCacheClock fn() const {
    return [t = ticks] { return Clock::time_point(Clock::duration(t->load())); };
  }
  void advance(Clock::duration d) const { ticks->fetch_add(d.count()); }
};

// A rowset of `bytes` bytes of one-column absent rows.
EncodedRowset rowset_of(std::size_t bytes) {
  return *EncodedRowset::adopt(std::string(bytes, '\x01'), 1);
}

// The accounted size of an entry with a one-byte computation and partition.
constexpr std::uint64_t entry_cost(std::uint64_t bytes) { return 2 + bytes + 112; }

TEST(RowsetCache, StoresFindsAndKeepsTheFirstRowsetOfAKey) {
  TestClock clock;
  RowsetCache cache(1 << 20, clock.fn());
  const std::uint64_t sets = metric(kSet), hits = metric(kHit), misses = metric(kMiss);
  EXPECT_FALSE(cache.get("c", "p"));
  EncodedRowset first = rowset_of(10);
  cache.set("c", "p", first);
  EXPECT_EQ(cache.size_bytes(), entry_cost(10));
  auto found = cache.get("c", "p");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->bytes.shares_with(first.bytes));
  // Keys match byte for byte, in both parts.
  EXPECT_FALSE(cache.get("c", "P"));
  EXPECT_FALSE(cache.get("C", "p"));
  EXPECT_FALSE(cache.get("cp", ""));
  // Storing the key again keeps one entry and the held rowset, counts no set, and refreshes the
  // entry's last access.
  clock.advance(5s);
  cache.set("c", "p", rowset_of(10));
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_TRUE(cache.get("c", "p")->bytes.shares_with(first.bytes));
  EXPECT_EQ(metric(kSet) - sets, 1u);
  auto entries = cache.copy_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].last_access, clock.fn()());
  EXPECT_EQ(metric(kHit) - hits, 2u);
  EXPECT_EQ(metric(kMiss) - misses, 4u);
  EXPECT_EQ(metric(kSizeBytes), entry_cost(10));
  EXPECT_EQ(metric(kSizeEntries), 1u);
}

// The same key from another node with rows of another size: the held rowset stays (no stop).
TEST(RowsetCache, AnotherSizeUnderAHeldKeyKeepsTheHeldRowset) {
  RowsetCache cache(1 << 20);
  EncodedRowset held = rowset_of(10);
  cache.set("c", "p", held);
  cache.set("c", "p", rowset_of(11));
  auto found = cache.get("c", "p");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->bytes.shares_with(held.bytes));
  EXPECT_EQ(cache.size_bytes(), entry_cost(10));
}

TEST(RowsetCache, TrimsBySizeToNinetyPercentNewestFirst) {
  TestClock clock;
  const std::uint64_t gcs = metric(kGc);
  // Capacity for ten entries of 1000 bytes; the trim target holds nine.
  const std::uint64_t capacity = 10 * entry_cost(1000);
  RowsetCache cache(capacity, clock.fn());
  for (char c = 'a'; c < 'a' + 10; ++c) {
    cache.set(std::string(1, c), "p", rowset_of(1000));
    clock.advance(1s);
  }
  EXPECT_EQ(metric(kGc), gcs);
  EXPECT_EQ(cache.size_bytes(), capacity);
  // The eleventh goes over: the newest nine that fit in 90 % stay.
  cache.set("k", "p", rowset_of(1000));
  EXPECT_EQ(metric(kGc) - gcs, 1u);
  EXPECT_EQ(cache.entry_count(), 9u);
  EXPECT_LE(cache.size_bytes(), capacity * 9 / 10);
  EXPECT_FALSE(cache.get("a", "p"));
  EXPECT_FALSE(cache.get("b", "p"));
  for (char c = 'c'; c <= 'k'; ++c) EXPECT_TRUE(cache.get(std::string(1, c), "p")) << c;
  EXPECT_EQ(metric(kSizeEntries), 9u);
  EXPECT_EQ(metric(kSizeBytes), cache.size_bytes());
}

TEST(RowsetCache, TheWalkStopsAtTheFirstEntryThatDoesNotFit) {
  TestClock clock;
  const std::uint64_t capacity = 100'000;
  {
    // One entry bigger than the budget: the trim keeps nothing, not even the older small ones.
    RowsetCache cache(capacity, clock.fn());
    cache.set("a", "p", rowset_of(10));
    clock.advance(1s);
    cache.set("b", "p", rowset_of(capacity));
    EXPECT_EQ(cache.entry_count(), 0u);
    EXPECT_EQ(cache.size_bytes(), 0u);
  }
  {
    // Between 90 % and 100 % with the total within budget: no trim, it stays.
    RowsetCache cache(capacity, clock.fn());
    const std::uint64_t gcs = metric(kGc);
    cache.set("a", "p", rowset_of(95'000 - 114));
    EXPECT_EQ(metric(kGc), gcs);
    EXPECT_EQ(cache.entry_count(), 1u);
    // The next store goes over: walking from the newest, the two small ones fit and the big
    // one does not.
    clock.advance(1s);
    cache.set("b", "p", rowset_of(10));
    clock.advance(1s);
    cache.set("c", "p", rowset_of(6000));
    EXPECT_EQ(metric(kGc) - gcs, 1u);
    EXPECT_TRUE(cache.get("c", "p"));
    EXPECT_TRUE(cache.get("b", "p"));
    EXPECT_FALSE(cache.get("a", "p"));
  }
  {
    // An older entry behind the one that does not fit is dropped, however small.
    RowsetCache cache(capacity, clock.fn());
    cache.set("old-small", "p", rowset_of(10));
    clock.advance(1s);
    cache.set("big", "p", rowset_of(89'000));
    clock.advance(1s);
    cache.set("new", "p", rowset_of(20'000));
    EXPECT_TRUE(cache.get("new", "p"));
    EXPECT_FALSE(cache.get("big", "p"));
    EXPECT_FALSE(cache.get("old-small", "p"));
  }
}

TEST(RowsetCache, TrimsByAgeOnlyAfterSeventeenHours) {
  TestClock clock;
  RowsetCache cache(1 << 20, clock.fn());
  const std::uint64_t gcs = metric(kGc);
  cache.set("read-constantly", "p", rowset_of(10));
  cache.set("stored-again", "p", rowset_of(10));
  // Exactly 17 hours after the creation: not more, no trim.
  clock.advance(17h);
  cache.set("x", "p", rowset_of(10));
  EXPECT_EQ(metric(kGc), gcs);
  // A trim more than 17 h after the last one keeps everything stored within 100 h.
  clock.advance(1ns);
  cache.set("y", "p", rowset_of(10));
  EXPECT_EQ(metric(kGc) - gcs, 1u);
  EXPECT_EQ(cache.entry_count(), 4u);
  // 101 hours on, reading one entry all along and storing the other again.
  for (int h = 0; h < 101; ++h) {
    clock.advance(1h);
    EXPECT_TRUE(cache.get("read-constantly", "p"));
  }
  cache.set("stored-again", "p", rowset_of(10));  // refreshes, and trims (17 h have passed)
  EXPECT_EQ(metric(kGc) - gcs, 2u);
  EXPECT_TRUE(cache.get("stored-again", "p"));
  EXPECT_FALSE(cache.get("read-constantly", "p"));
  EXPECT_FALSE(cache.get("x", "p"));
  EXPECT_FALSE(cache.get("y", "p"));
  EXPECT_EQ(cache.entry_count(), 1u);
}

// A clock younger than 100 hours has no cutoff: a trim by age drops nothing for being old.
TEST(RowsetCache, NoCutoffBeforeTheClockReachesOneHundredHours) {
  auto ticks = std::make_shared<std::atomic<Clock::rep>>(0);
  RowsetCache cache(1 << 20, [ticks] { return Clock::time_point(Clock::duration(ticks->load())); });
  cache.set("a", "p", rowset_of(1));
  ticks->store(Clock::duration(99h).count());
  cache.set("b", "p", rowset_of(1));
  EXPECT_EQ(cache.entry_count(), 2u);
}

TEST(RowsetCache, ListingShowsTheKeysAndAgesOnTheCacheClock) {
  TestClock clock;
  auto cache = std::make_shared<const RowsetCache>(1 << 20, clock.fn());
  cache->set("select count()", std::string("\x00\xab", 2), rowset_of(33));
  clock.advance(2500ms);
  cache->set("empty partition", "", rowset_of(0));
  clock.advance(1500us);
  const runtime::SysRowsetCacheTable table{cache};
  auto rows = table.rows();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  std::sort(rows->begin(), rows->end(),
            [](const auto& a, const auto& b) { return a.computation < b.computation; });
  EXPECT_EQ((*rows)[0], (runtime::RowsetCacheRow{"empty partition", "", 0, 1}));
  EXPECT_EQ((*rows)[1], (runtime::RowsetCacheRow{"select count()", "00ab", 33, 2501}));
  // The "cache rowsets" handle works on the same cache.
  auto handle = cache->operations();
  auto* ops = dynamic_cast<RowsetCacheOperations*>(handle.get());
  ASSERT_NE(ops, nullptr);
  ASSERT_TRUE(ops->get("select count()", std::string("\x00\xab", 2)));
  ops->set("more", "q", rowset_of(1));
  EXPECT_EQ(cache->entry_count(), 3u);
}

// Several threads look up, store (new and held keys) and force trims at once; the accounting
// stays exact and within budget after every trim, and every rowset found is whole.
TEST(RowsetCache, StressGetSetTrimFromSeveralThreads) {
  const std::uint64_t capacity = 64 * entry_cost(200);
  RowsetCache cache(capacity);
  constexpr int kThreads = 6;
  constexpr int kRounds = 3000;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string key = std::to_string((i * 7 + t) % 150);
        const std::size_t size = 100 + static_cast<std::size_t>(key.size()) * 50;
        if (i % 3 == 0) {
          cache.set(key, "p", rowset_of(size));
        } else if (auto found = cache.get(key, "p")) {
          if (found->byte_size() != size || found->bytes.view() != std::string(size, '\x01')) ++bad;
        }
        if (i % 97 == 0) (void)cache.copy_entries();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  std::uint64_t total = 0;
  for (const auto& e : cache.copy_entries()) {
    total += e.computation.size() + e.partition.size() + e.rowset_size_bytes + 112;
  }
  EXPECT_EQ(total, cache.size_bytes());
  EXPECT_LE(cache.size_bytes(), capacity);
}

}  // namespace
}  // namespace oskel::queries
