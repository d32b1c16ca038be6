#pragma once

// Opening a store: the options, the sizing of memory and threads, and the assembly of the
// store's namespace.
//
// The store, as every caller sees it, is its namespace. `StoreNamespace::open` creates the
// namespace, sizes memory and threads, starts the runtime services and registers their objects,
// opens the byte storage and registers every storage object, procedure and system table over it,
// starts the cluster node of a clustered store, registers `sys_objects` and last adds the store's
// close callback. Object ids follow registration order from 0 (`runtime_execution_context` 0,
// `sys_tasks` 1, `sys_objects` last among the fixed objects).
//
// A failure part way unwinds: assembly holds the only strong handle until it returns, so
// releasing it closes the namespace, which closes every object registered so far that can be
// closed and releases them all; the store (and its lock) goes with the last of them, and the
// managed thread pool's threads are joined.
//
// The memory limit: Linux gives an unprivileged process no way to cap its own working set, so a
// given limit is recorded on the store's process object (published as
// MEMORY_PLATFORM_LIMIT_BYTES) and enforced through the engine's own allocation accounts, by the
// working-set limit of the store's tasks that is sized from it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "oskel/oskel/assembly/cluster_start.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/std/error.h"

namespace oskel::assembly {

struct StoreNamespaceOptions {
  // Bytes; the machine's physical memory when absent. When present, also the process's limit.
  std::optional<std::uint64_t> memory_limit;
  // The physical core count when absent; 0 starts no job pile and no thread pool.
  std::optional<std::uint64_t> worker_threads;
  // max(5, cores / 3) when absent.
  std::optional<std::uint64_t> max_active_jobs;
  // Bytes; memory / cores clamped to [50 MiB, 200 MiB] when absent.
  std::optional<std::uint64_t> query_working_set_limit;
  // 13001 when absent.
  std::optional<std::uint64_t> max_check_interval;
  // 5 seconds when absent.
  std::optional<std::chrono::nanoseconds> job_queue_timeout;
  // The managed thread pool's threads run at below-normal priority.
  bool lower_thread_priority = false;
  // Whether the store has a rowset cache.
  bool rowset_cache = false;
  // Bytes; cores x 20 MiB, at least 50 MiB (when the product is below 52 MiB), when absent.
  std::optional<std::uint64_t> rowset_cache_size;
  // The duration of `sp_coalesce_next`; 900 seconds when absent.
  std::optional<std::chrono::nanoseconds> coalesce_duration;
  // The store's own file ("{stem}.oskel"), for a standalone store.
  std::filesystem::path store_path;
  // Present for a clustered store, whose path travels inside.
  std::optional<ClusterSettings> cluster;
  // Whether the build holds the network transport; without it `sys_metrics` lists no network
  // counters (the console utility's build).
  bool network_transport = true;
};

// The working-set limit of a query lies in [runtime::kMinTrackerWorkingSetLimit,
// runtime::kMaxTrackerWorkingSetLimit]; its check interval defaults to
// runtime::kDefaultMaxCheckInterval.
inline constexpr std::uint64_t kRowsetCachePerCore = 20'971'520;   // 20 MiB
inline constexpr std::uint64_t kRowsetCacheSmallest = 52'428'800;  // 50 MiB
inline constexpr std::uint64_t kRowsetCacheFloor = 54'525'952;     // 52 MiB
inline constexpr std::chrono::seconds kDefaultJobQueueTimeout{5};

// What one open computes from the options, the memory and the physical cores.
struct StoreSizing {
  std::uint64_t memory = 0;
  std::uint64_t cores = 0;
  // 0: no job pile, no thread pool and none of their objects.
  std::uint64_t workers = 0;
  std::uint64_t max_active_jobs = 0;
  std::chrono::nanoseconds job_queue_timeout{};
  std::uint64_t query_working_set_limit = 0;
  std::uint64_t max_check_interval = 0;
  // Threads of each of the two scheduling classes (one per active-job slot).
  std::uint64_t class_threads = 0;
  // Threads of the general class: max(0, T - 2 x max_active_jobs), T being `worker_threads` or
  // the integer part of cores x 1.875.
  std::uint64_t general_threads = 0;
  std::uint64_t rowset_cache_size = 0;

  friend bool operator==(const StoreSizing&, const StoreSizing&) = default;
};

// The sizing of a store: a pure function of its inputs.
StoreSizing size_store(const StoreNamespaceOptions& options, std::uint64_t memory,
                       std::uint64_t cores);

// The physical core count of the machine (the logical processor count when the platform cannot
// tell cores apart).
std::uint64_t physical_core_count();

// A seam for tests: asked before each step of an assembly with the step's name (the name of the
// object about to be registered, or "memory_limit", "thread_pool", "byte_storage",
// "existing_collections", "sys_indexes", "cluster_start") and the namespace being assembled; an
// error fails the open at that step, as a failure of the step itself would.
using AssemblyStepHook = std::function<Result<void>(std::string_view step, runtime::Namespace&)>;

class StoreNamespace {
 public:
  // The store handle: the one strong handle to the store's namespace. Runs on the calling
  // thread and returns once the store is assembled or unwound.
  static Result<runtime::NamespaceHandle> open(const StoreNamespaceOptions& options);
  static Result<runtime::NamespaceHandle> open(const StoreNamespaceOptions& options,
                                               const AssemblyStepHook& hook);
  // Closes the store's namespace, even while queries or writers hold handles to it. The caller
  // then releases its handle. Answers the first failure of the objects the close callback closes
  // (the store is closed all the same).
  static Result<void> close(const runtime::NamespaceHandle& store);
};

}  // namespace oskel::assembly
