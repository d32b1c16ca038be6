#pragma once

// "cache rowsets": an operations handle over the rowset cache (the operator linker's single
// provider lookup).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/runtime/namespace/capability.h"

namespace oskel::runtime {

class CacheRowsetsOperations {
 public:
  virtual ~CacheRowsetsOperations() = default;
  // The rowset types are the rowset cache's (query engine); its handle derives from this base
  // and adds the two operations keyed by a computation key and a partition (two byte strings):
  // look up a cached rowset, and store one.
};

struct CacheRowsetsCapability {
  static constexpr std::string_view kLabel = "cache rowsets";
  static constexpr std::string_view kTypeName =
      "oskelqueries::capabilities::cache_rowsets::CacheRowsetsCapability";
  using Input = NoInput;
  using Value = std::unique_ptr<CacheRowsetsOperations>;
};

// One entry of the rowset cache as `sys_rowset_cache` shows it.
struct RowsetCacheEntry {
  std::string computation;  // the cacheable fragment's key, a text
  std::string partition;    // the partition's key, bytes
  std::uint64_t rowset_size_bytes = 0;
  std::chrono::steady_clock::time_point last_access;
};

// The least the rowset cache (the query engine's) offers its two namespace objects:
// `rowset_cache` hands out its operations, `sys_rowset_cache` lists its entries.
class RowsetCacheSource {
 public:
  virtual ~RowsetCacheSource() = default;
  // A copy of the entries taken under the cache's lock, in the cache's iteration order.
  virtual std::vector<RowsetCacheEntry> copy_entries() const = 0;
  // A "cache rowsets" handle on the cache.
  virtual std::unique_ptr<CacheRowsetsOperations> operations() const = 0;
  // The cache's clock, against which the listing ages the entries.
  virtual std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace oskel::runtime
