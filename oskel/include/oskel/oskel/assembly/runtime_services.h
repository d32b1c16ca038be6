#pragma once

// The rowset cache a store starts beside its execution context, the least its namespace objects
// (`rowset_cache`, `sys_rowset_cache`) need: sized as the query engine will use it, behind the
// source interface those objects read. Caching rowsets is the query engine's and comes with it;
// until then its handle carries no operations. (The job pile and the managed thread pool are the
// query engine's own: oskel/queries/exec/job_pile.h and managed_thread_pool.h.)

#include <cstdint>
#include <memory>
#include <vector>

#include "oskel/runtime/capabilities/cache_rowsets.h"
#include "oskel/runtime/system/runtime_tables.h"

namespace oskel::assembly {

// The rowset cache, of a fixed capacity in bytes.
class RowsetCache final : public runtime::RowsetCacheSource {
 public:
  explicit RowsetCache(std::uint64_t capacity_bytes) : capacity_bytes_(capacity_bytes) {}

  std::uint64_t capacity_bytes() const { return capacity_bytes_; }
  std::vector<runtime::RowsetCacheEntry> copy_entries() const override { return {}; }
  std::unique_ptr<runtime::CacheRowsetsOperations> operations() const override;

 private:
  std::uint64_t capacity_bytes_;
};

}  // namespace oskel::assembly
