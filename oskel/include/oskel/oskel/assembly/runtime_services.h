#pragma once

// The runtime services a store starts beside its execution context: the job pile, the managed
// thread pool and the rowset cache. Each is the least the store's namespace objects need
// (`sys_jobs`, `sys_thread_pool`, `sys_thread_pool_threads`, `rowset_cache`,
// `sys_rowset_cache`): sized and started as the query engine will use them, behind the source
// interfaces those objects read. Scheduling jobs, running managed work and caching rowsets are
// the query engine's and come with it; until then their handles carry no operations.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "oskel/runtime/capabilities/cache_rowsets.h"
#include "oskel/runtime/capabilities/run_job.h"
#include "oskel/runtime/capabilities/run_managed_work.h"
#include "oskel/runtime/system/runtime_tables.h"
#include "oskel/runtime/thread_pool.h"
#include "oskel/std/error.h"

namespace oskel::assembly {

// The job pile: how many jobs may be active at once and how long a job may wait in the queue.
// Creating one records the maximum in JOB_PILE_ALLOWED_CONCURRENT_ACTIVE_JOBS (process-wide; the
// last store opened wins).
class JobPile final : public runtime::JobPileSource {
 public:
  JobPile(std::uint64_t max_active_jobs, std::chrono::nanoseconds queue_timeout);

  std::uint64_t max_active_jobs() const { return max_active_jobs_; }
  std::chrono::nanoseconds queue_timeout() const { return queue_timeout_; }

  std::unique_ptr<runtime::RunJobOperations> run_jobs() const override;
  // Nothing is queued yet, so a pass has nothing to collect.
  std::unique_ptr<runtime::GcOperations> garbage_collect() const override;

 private:
  std::uint64_t max_active_jobs_;
  std::chrono::nanoseconds queue_timeout_;
};

// The name of scheduling class `n` of the managed thread pool.
std::string scheduling_class_name(std::uint32_t n);

// The managed thread pool: two scheduling classes ("sched_class_0", "sched_class_1") of one
// thread per active-job slot each, and a general class of the remaining threads (none when
// there are none). Its threads run until the last reference to the pool is released, which
// joins them. Records the thread count in MANAGED_THREAD_POOL_THREADS.
class ManagedThreadPool final : public runtime::ManagedThreadPoolSource,
                                public runtime::ManagedWorkSource {
 public:
  // "cannot create a thread pool with 0 threads per scheduling class" when the pile allows no
  // active job.
  static Result<std::shared_ptr<ManagedThreadPool>> create(std::shared_ptr<const JobPile> pile,
                                                           std::uint64_t general_threads,
                                                           bool lower_thread_priority);

  runtime::ManagedThreadMaps copy_thread_maps() const override;
  std::unique_ptr<runtime::RunManagedWorkOperations> run() const override;
  // Every thread of the pool.
  std::uint64_t available_parallelism() const override { return pool_->worker_count(); }

  const std::shared_ptr<const JobPile>& pile() const { return pile_; }

  struct Passkey {
    explicit Passkey() = default;
  };
  ManagedThreadPool(Passkey, std::shared_ptr<const JobPile> pile,
                    std::unique_ptr<runtime::ThreadPool> pool,
                    std::vector<std::string> group_names);

 private:
  std::shared_ptr<const JobPile> pile_;
  std::unique_ptr<runtime::ThreadPool> pool_;
  std::vector<std::string> group_names_;  // by group id
};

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
