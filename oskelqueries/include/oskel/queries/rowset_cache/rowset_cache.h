#pragma once

// The rowset cache: one per store, published as the `rowset_cache` object's "cache rowsets"
// handle and listed by `sys_rowset_cache`. It keeps finished rowsets (cached_rowset.h) under a
// key of a computation text (the cacheable fragment's key) and a partition (bytes: the digest of
// the stored data the rows came from), within a byte budget.
//
// Accounting: an entry costs its computation's and partition's lengths, its rowset's byte size
// and 112 bytes. A store of a key not yet held adds an entry; a store of a held key only marks
// the entry accessed now and keeps the rowset already held (a lookup never marks it). After a
// store that leaves the cache over budget, or the first store more than 17 hours after the last
// trim, the cache is trimmed: it keeps the most recently stored entries while they fit in 90 % of
// the budget and were stored at most 100 hours before the trim, and drops every older one, even
// a smaller one that would still fit.
//
// The same key may arrive with rows computed elsewhere (plans come from peers) whose size
// differs from the rowset held; the held one is kept and the other dropped.
//
// One mutex guards the state; both operations hold it for their whole work (a trim's sort
// included). Keys are copied and hashed before the lock is taken, and a rejected rowset is
// released after it is dropped. Lookups, stores and trims are counted in the query metric set,
// and its two size gauges are written under the lock after every store.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "oskel/queries/rowset_cache/cached_rowset.h"
#include "oskel/runtime/capabilities/cache_rowsets.h"

namespace oskel::queries {

// The monotonic clock the cache reads (tests drive their own).
using RowsetCacheClock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::uint64_t kRowsetCacheEntryOverhead = 112;
inline constexpr std::chrono::seconds kRowsetCacheMaxTrimInterval{61'200};  // 17 hours
inline constexpr std::chrono::seconds kRowsetCacheMaxEntryAge{360'000};     // 100 hours

// The published handle: shared state and the capacity. Copies are handles on one cache.
class RowsetCache final : public runtime::RowsetCacheSource {
 public:
  // An empty cache of `capacity_bytes`, last trimmed now; `clock` defaults to steady_clock.
  explicit RowsetCache(std::uint64_t capacity_bytes, RowsetCacheClock clock = {});

  // A copy of the rowset held under the key (sharing its bytes), or none.
  std::optional<EncodedRowset> get(std::string_view computation, std::string_view partition) const;
  void set(std::string_view computation, std::string_view partition, EncodedRowset rowset) const;

  std::uint64_t capacity_bytes() const { return capacity_; }
  // The accounted size of all entries and their number, read under the lock.
  std::uint64_t size_bytes() const;
  std::size_t entry_count() const;

  std::vector<runtime::RowsetCacheEntry> copy_entries() const override;
  std::unique_ptr<runtime::CacheRowsetsOperations> operations() const override;
  std::chrono::steady_clock::time_point now() const override;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint64_t capacity_;
};

// "cache rowsets": look up and store, on one rowset cache.
class RowsetCacheOperations final : public runtime::CacheRowsetsOperations {
 public:
  explicit RowsetCacheOperations(RowsetCache cache) : cache_(std::move(cache)) {}
  std::optional<EncodedRowset> get(std::string_view computation, std::string_view partition) const {
    return cache_.get(computation, partition);
  }
  void set(std::string_view computation, std::string_view partition, EncodedRowset rowset) const {
    cache_.set(computation, partition, std::move(rowset));
  }

 private:
  RowsetCache cache_;
};

}  // namespace oskel::queries
