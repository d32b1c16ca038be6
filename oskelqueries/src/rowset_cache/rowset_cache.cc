/*
 * Keeps encoded rowsets in memory under a pair of computation and partition, bounded by an
 * accounted byte size. One mutex guards the map, its size and the last trim time; hashing and key
 * copies are done before it is taken. set() adds an entry or renews the access time of the one
 * already held, then trims if the size or the time since the last trim is too great. A trim
 * rebuilds the map from the most recently set entries. get() hands out a copy of the rowset and
 * counts a hit or a miss.
 */
#include "oskel/queries/rowset_cache/rowset_cache.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "oskel/runtime/engine_metrics.h"
#include "oskel/runtime/namespace/namespace.h"

namespace oskel::queries {
namespace {

using Clock = std::chrono::steady_clock;

// Positions of the cache's cells in the query metric table.
constexpr std::size_t kSizeBytes = 17;
constexpr std::size_t kSizeEntries = 18;
constexpr std::size_t kSet = 19;
constexpr std::size_t kGetHit = 20;
constexpr std::size_t kGetMiss = 21;
constexpr std::size_t kGc = 22;

runtime::MetricCell& metric(std::size_t position) {
  return runtime::QueryMetrics::get().cells[position];
}

// A key with its hash, computed before the lock is taken; the map never hashes again.
struct StoredKey {
  std::string computation;
  std::string partition;
  std::size_t hash = 0;
};
struct KeyProbe {
  std::string_view computation;
  std::string_view partition;
  std::size_t hash = 0;
};

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(const StoredKey& k) const noexcept { return k.hash; }
  std::size_t operator()(const KeyProbe& k) const noexcept { return k.hash; }
};
struct KeyEqual {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return a.hash == b.hash && std::string_view(a.computation) == std::string_view(b.computation) &&
           std::string_view(a.partition) == std::string_view(b.partition);
  }
};

struct Entry {
  EncodedRowset rowset;
  // Written by set() and left as it is by get(), so recency here means the latest set() of the
  // key.
  Clock::time_point last_access;
};

std::uint64_t accounted_size(std::string_view computation, std::string_view partition,
                             const EncodedRowset& rowset) {
  // The overhead is charged per entry, so the capacity bounds more than payload bytes. trim() and
  // set() must both count this way for size_bytes to stay right.
  return computation.size() + partition.size() + rowset.byte_size() + kRowsetCacheEntryOverhead;
}

}  // namespace

struct RowsetCache::State {
  explicit State(RowsetCacheClock c) : clock(std::move(c)) {}

  KeyProbe probe(std::string_view computation, std::string_view partition) const {
    // The second hash is mixed with shifted copies of the first, so swapping computation and
    // partition generally gives another hash. set() copies the result into the StoredKey, which
    // keeps stored keys and later probes in agreement.
    const std::size_t h = hasher(computation);
    return {computation, partition,
            h ^ (hasher(partition) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2))};
  }
  Clock::time_point now() const { return clock ? clock() : Clock::now(); }

  // Under the lock.
  void trim(std::uint64_t capacity) {
    metric(kGc).increment();
    auto taken = std::exchange(entries, {});
    size_bytes = 0;
    last_trim = now();
    std::optional<Clock::time_point> cutoff;
    if (last_trim.time_since_epoch() >= kRowsetCacheMaxEntryAge) {
      cutoff = last_trim - kRowsetCacheMaxEntryAge;
    }
    // These pointers stay good because nothing is added to or removed from taken while they are in
    // use.
    std::vector<std::pair<const StoredKey, Entry>*> sorted;
    sorted.reserve(taken.size());
    for (auto& kv : taken) sorted.push_back(&kv);
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
      return a->second.last_access < b->second.last_access;
    });
    // capacity × 9 / 10 without overflowing.
    const std::uint64_t target = capacity / 10 * 9 + capacity % 10 * 9 / 10;
    // Goes from newest to oldest. With a capacity of 105 the target is 10 × 9 + 5 × 9 / 10 = 94.
    // Of entries accounted at 50, 45 and 10, newest first, only the 50 is kept: 95 is over 94, and
    // the break ends the loop without trying the 10, so what stays is an unbroken run of the most
    // recent entries.
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
      auto& [key, entry] = **it;
      const std::uint64_t grown =
          size_bytes + accounted_size(key.computation, key.partition, entry.rowset);
      if (grown > target) break;
      if (cutoff && entry.last_access < *cutoff) break;
      // The key is const inside the map, so it is copied here while the entry is moved.
      entries.emplace(key, std::move(entry));
      size_bytes = grown;
    }
  }

  mutable std::mutex mutex;
  boost::unordered_flat_map<StoredKey, Entry, KeyHash, KeyEqual> entries;
  std::uint64_t size_bytes = 0;
  Clock::time_point last_trim;
  runtime::namespace_detail::SeededHash hasher;
  RowsetCacheClock clock;
};

RowsetCache::RowsetCache(std::uint64_t capacity_bytes, RowsetCacheClock clock)
    : state_(std::make_shared<State>(std::move(clock))), capacity_(capacity_bytes) {
  // Starts the trim interval at construction; counted from the clock's epoch, the first set()
  // could look long overdue.
  state_->last_trim = state_->now();
}

std::optional<EncodedRowset> RowsetCache::get(std::string_view computation,
                                              std::string_view partition) const {
  const KeyProbe probe = state_->probe(computation, partition);
  std::optional<EncodedRowset> found;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->entries.empty()) {
      if (auto hit = state_->entries.find(probe); hit != state_->entries.end()) {
        found = hit->second.rowset;
      }
    }
  }
  metric(found ? kGetHit : kGetMiss).increment();
  return found;
}

void RowsetCache::set(std::string_view computation, std::string_view partition,
                      EncodedRowset rowset) const {
  const KeyProbe probe = state_->probe(computation, partition);
  StoredKey key{std::string(computation), std::string(partition), probe.hash};
  std::optional<EncodedRowset> rejected;
  {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    const Clock::time_point now = s.now();
    if (auto held = s.entries.find(probe); held != s.entries.end()) {
      // The held rowset stays, even when this one (computed elsewhere, perhaps) differs in size.
      held->second.last_access = now;
      rejected = std::move(rowset);
    } else {
      metric(kSet).increment();
      // Counted before the line below moves rowset away.
      s.size_bytes += accounted_size(computation, partition, rowset);
      s.entries.emplace(std::move(key), Entry{std::move(rowset), now});
    }
    // Trimming to nine tenths leaves some room, so a full cache need not be trimmed again on each
    // set(). Reaching the capacity exactly does not trim.
    if (s.size_bytes > capacity_ || now - s.last_trim > kRowsetCacheMaxTrimInterval) {
      s.trim(capacity_);
    }
    metric(kSizeBytes).store(s.size_bytes);
    metric(kSizeEntries).store(s.entries.size());
  }
  // `rejected` and the unused key are released here, after the lock.
}

std::uint64_t RowsetCache::size_bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->size_bytes;
}

std::size_t RowsetCache::entry_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

std::vector<runtime::RowsetCacheEntry> RowsetCache::copy_entries() const {
  std::lock_guard lock(state_->mutex);
  std::vector<runtime::RowsetCacheEntry> out;
  out.reserve(state_->entries.size());
  for (const auto& [key, entry] : state_->entries) {
    out.push_back({key.computation, key.partition, entry.rowset.byte_size(), entry.last_access});
  }
  return out;
}

std::unique_ptr<runtime::CacheRowsetsOperations> RowsetCache::operations() const {
  return std::make_unique<RowsetCacheOperations>(*this);
}

// Reads the same clock as the access times in copy_entries(), so an entry's age is the difference
// of the two.
std::chrono::steady_clock::time_point RowsetCache::now() const { return state_->now(); }

}  // namespace oskel::queries
