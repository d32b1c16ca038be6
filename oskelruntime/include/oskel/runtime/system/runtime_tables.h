#pragma once

// The sources of the runtime system tables `sys_self`, `sys_process`, `sys_native_threads`,
// `sys_thread_pool_threads` and `sys_tasks`, and the service object `runtime_execution_context`.
//
// Each table's `rows()` computes all its rows at once from copies made under the source's own
// locks, as typed records; a failure of the source is the error and no partial rows are kept.
// The table objects, which turn the rows into document values and answer "list members",
// "select" and "require immediate", live with the other system tables (oskel/tables).
//
// Sources that belong to higher libraries (the store behind `sys_self`, the managed thread pool
// behind `sys_thread_pool_threads`) are reached through the least interfaces below.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/runtime/capabilities/answer_orders.h"
#include "oskel/runtime/capabilities/cache_rowsets.h"
#include "oskel/runtime/context.h"
#include "oskel/runtime/namespace/object.h"
#include "oskel/runtime/process.h"
#include "oskel/std/u128.h"

namespace oskel::runtime {

// ---- sys_self --------------------------------------------------------------------------------

// The store facts `sys_self` shows (the store sits above this library).
class StoreSelfSource {
 public:
  virtual ~StoreSelfSource() = default;
  // The store's 16-byte instance identifier.
  virtual std::array<std::uint8_t, 16> instance_id() const = 0;
  // Read under the store's lock.
  virtual bool is_leader() const = 0;
  virtual bool is_poisoned() const = 0;
};

// The instance identifier as a number: its 16 bytes read as one big-endian 128-bit number.
u128 instance_id_number(const std::array<std::uint8_t, 16>& bytes);
// Whether a 128-bit number is written in the wide form (its top 32 bits are not zero).
constexpr bool needs_wide_number(u128 v) { return (v >> 96) != 0; }

struct SelfRow {
  u128 instance_id = 0;
  std::string role;  // "leader" or "follower"
  bool is_poisoned = false;
  friend bool operator==(const SelfRow&, const SelfRow&) = default;
};

struct SysSelfTable {
  static constexpr std::string_view kName = "sys_self";
  static constexpr std::string_view kTypeName = "oskelruntime::system::SysSelf";
  static constexpr std::array<std::string_view, 3> kColumns = {"instance_id", "role",
                                                               "is_poisoned"};
  using Row = SelfRow;
  std::shared_ptr<const StoreSelfSource> store;
  Result<std::vector<Row>> rows() const;
};

// ---- sys_process -----------------------------------------------------------------------------

struct ProcessRow {
  // The cgroup v2 memory.max of the process's own cgroup; absent when "max", unreadable or 0.
  std::optional<std::uint64_t> working_set_limit_bytes;
  friend bool operator==(const ProcessRow&, const ProcessRow&) = default;
};

struct SysProcessTable {
  static constexpr std::string_view kName = "sys_process";
  static constexpr std::string_view kTypeName = "oskelruntime::system::SysProcess";
  static constexpr std::array<std::string_view, 1> kColumns = {"working_set_limit_bytes"};
  using Row = ProcessRow;
  std::shared_ptr<const PlatformProcess> process;
  Result<std::vector<Row>> rows() const;
};

// ---- sys_native_threads ----------------------------------------------------------------------

// A thread (id and name) or, for a failed step of the walk, only the error's text.
struct NativeThreadRow {
  std::optional<std::uint64_t> thread_id;
  std::optional<std::string> name;
  std::optional<std::string> error;
  friend bool operator==(const NativeThreadRow&, const NativeThreadRow&) = default;
};

// The rows of a thread walk, in walk order. A failed step gives its error row and ends the walk:
// a step that failed once may fail again forever.
std::vector<NativeThreadRow> native_thread_rows(
    const std::function<std::optional<Result<NativeThread>>()>& next);

struct SysNativeThreadsTable {
  static constexpr std::string_view kName = "sys_native_threads";
  static constexpr std::string_view kTypeName = "oskelruntime::system::SysNativeThreads";
  static constexpr std::array<std::string_view, 3> kColumns = {"thread_id", "name", "error"};
  using Row = NativeThreadRow;
  std::shared_ptr<const PlatformProcess> process;
  // A walk that cannot start is the select's error.
  Result<std::vector<Row>> rows() const;
};

// ---- sys_thread_pool_threads -----------------------------------------------------------------

enum class ManagedThreadState : std::uint8_t { kIdle = 0, kCallback = 1, kBusy = 2 };

struct ManagedThread {
  std::uint64_t thread_id = 0;
  std::uint64_t group_id = 0;
  std::uint8_t state = 0;  // a ManagedThreadState; any other value is a broken pool
  std::uint64_t items_completed = 0;
};

// The managed thread pool's two maps, copied together.
struct ManagedThreadMaps {
  std::vector<ManagedThread> threads;  // the thread map, in its iteration order
  std::vector<std::pair<std::uint64_t, std::vector<std::string>>> tags;  // thread id → tags
};

// The managed thread pool as `sys_thread_pool_threads` reads it (the pool is the query engine's).
class ManagedThreadPoolSource {
 public:
  virtual ~ManagedThreadPoolSource() = default;
  // The thread map and the tag map, both copied under the pool's one lock, so that every thread
  // of the copy has its tags.
  virtual ManagedThreadMaps copy_thread_maps() const = 0;
};

struct ThreadPoolThreadRow {
  std::string thread_id;        // decimal
  std::string group_id;         // decimal
  std::string state;            // "idle", "callback" or "busy"
  std::string items_completed;  // decimal
  std::vector<std::string> tags;
  friend bool operator==(const ThreadPoolThreadRow&, const ThreadPoolThreadRow&) = default;
};

// The rows of one copy of the maps; a thread without tags or a state outside the three stops
// the program (the pool is broken).
std::vector<ThreadPoolThreadRow> thread_pool_thread_rows(const ManagedThreadMaps& maps);

struct SysThreadPoolThreadsTable {
  static constexpr std::string_view kName = "sys_thread_pool_threads";
  static constexpr std::string_view kTypeName = "oskelruntime::system::SysThreadPoolThreads";
  static constexpr std::array<std::string_view, 5> kColumns = {"thread_id", "group_id", "state",
                                                               "items_completed", "tags"};
  using Row = ThreadPoolThreadRow;
  std::shared_ptr<const ManagedThreadPoolSource> pool;
  Result<std::vector<Row>> rows() const;
};

// ---- sys_tasks -------------------------------------------------------------------------------

struct SysTasksTable {
  static constexpr std::string_view kName = "sys_tasks";
  static constexpr std::string_view kTypeName = "oskelruntime::system::SysTasks";
  static constexpr std::array<std::string_view, 6> kColumns = {
      "task_id",         "description", "vertex_working_set_limit_bytes",
      "running_time_ms", "is_canceled", "owners"};
  using Row = TaskListingRow;
  std::shared_ptr<TaskTracker> tracker;
  Result<std::vector<Row>> rows() const;
};

// ---- sys_rowset_cache ------------------------------------------------------------------------

struct RowsetCacheRow {
  std::string computation;
  std::string partition;  // the partition's bytes in lowercase hexadecimal, two digits per byte
  std::uint64_t rowset_size_bytes = 0;
  std::uint64_t ms_since_last_access = 0;
  friend bool operator==(const RowsetCacheRow&, const RowsetCacheRow&) = default;
};

// The rows of one copy of the cache's entries, aged against `now` (read once, before the copy:
// an entry touched after that shows 0).
std::vector<RowsetCacheRow> rowset_cache_rows(std::span<const RowsetCacheEntry> entries,
                                              std::chrono::steady_clock::time_point now);

struct SysRowsetCacheTable {
  static constexpr std::string_view kName = "sys_rowset_cache";
  static constexpr std::string_view kTypeName = "oskelruntime::system::SysRowsetCache";
  static constexpr std::array<std::string_view, 4> kColumns = {
      "computation", "partition", "rowset_size_bytes", "ms_since_last_access"};
  using Row = RowsetCacheRow;
  std::shared_ptr<const RowsetCacheSource> cache;
  Result<std::vector<Row>> rows() const;
};

// ---- the service objects ---------------------------------------------------------------------
//
// `runtime_execution_context`, `sys_jobs`, `sys_thread_pool` and `rowset_cache` have no rows:
// the query engine finds them by capability. Each holds only its source.

// Answers "track tasks" with the tracker and "close" with a handle whose two operations both
// shut the tracker down (cancel every live task; later registrations fail with "the runtime has
// been shut down"), report success, and ignore the duration.
class RuntimeExecutionContextObject final : public Object {
 public:
  explicit RuntimeExecutionContextObject(std::shared_ptr<TaskTracker> tracker)
      : tracker_(std::move(tracker)) {}
  TypeIdentity type_id() const override { return TaskTracker::kTypeIdentity; }
  std::string_view name() const override { return TaskTracker::kObjectName; }
  void provide(CapabilityRequest& request) const override {
    provide_in_order<RuntimeExecutionContextCapabilities>(request, *this);
  }
  std::shared_ptr<TaskTracker> build(std::type_identity<TrackTasksCapability>, NoInput) const {
    return tracker_;
  }
  std::unique_ptr<CloseOperations> build(std::type_identity<CloseCapability>, NoInput) const;

 private:
  std::shared_ptr<TaskTracker> tracker_;
};

// `sys_jobs`: "run jobs", then "garbage collect", both handles on the job pile.
class SysJobsObject final : public Object {
 public:
  static constexpr std::string_view kName = "sys_jobs";
  static constexpr std::string_view kTypeName = "oskelruntime::system::SysJobs";
  explicit SysJobsObject(std::shared_ptr<const JobPileSource> pile) : pile_(std::move(pile)) {}
  TypeIdentity type_id() const override { return type_identity(kTypeName); }
  std::string_view name() const override { return kName; }
  void provide(CapabilityRequest& request) const override {
    provide_in_order<SysJobsCapabilities>(request, *this);
  }
  std::unique_ptr<RunJobOperations> build(std::type_identity<RunJobCapability>, NoInput) const {
    return pile_->run_jobs();
  }
  std::unique_ptr<GcOperations> build(std::type_identity<GcCapability>, NoInput) const {
    return pile_->garbage_collect();
  }

 private:
  std::shared_ptr<const JobPileSource> pile_;
};

// `sys_thread_pool`: "require immediate", then "run" (a handle on the managed thread pool), then
// "get available parallelism" (the pool's parallelism count).
class SysThreadPoolObject final : public Object {
 public:
  static constexpr std::string_view kName = "sys_thread_pool";
  static constexpr std::string_view kTypeName = "oskelruntime::system::SysThreadPool";
  explicit SysThreadPoolObject(std::shared_ptr<const ManagedWorkSource> pool)
      : pool_(std::move(pool)) {}
  TypeIdentity type_id() const override { return type_identity(kTypeName); }
  std::string_view name() const override { return kName; }
  void provide(CapabilityRequest& request) const override {
    provide_in_order<SysThreadPoolCapabilities>(request, *this);
  }
  std::unique_ptr<RunManagedWorkOperations> build(std::type_identity<RunManagedWorkCapability>,
                                                  NoInput) const {
    return pool_->run();
  }
  AvailableParallelism build(std::type_identity<AvailableParallelismMetadata>, NoInput) const {
    return {pool_->available_parallelism()};
  }

 private:
  std::shared_ptr<const ManagedWorkSource> pool_;
};

// `rowset_cache`: "cache rowsets", a handle on the rowset cache.
class RowsetCacheObject final : public Object {
 public:
  static constexpr std::string_view kName = "rowset_cache";
  static constexpr std::string_view kTypeName = "oskelruntime::system::RowsetCache";
  explicit RowsetCacheObject(std::shared_ptr<const RowsetCacheSource> cache)
      : cache_(std::move(cache)) {}
  TypeIdentity type_id() const override { return type_identity(kTypeName); }
  std::string_view name() const override { return kName; }
  void provide(CapabilityRequest& request) const override {
    provide_in_order<RowsetCacheCapabilities>(request, *this);
  }
  std::unique_ptr<CacheRowsetsOperations> build(std::type_identity<CacheRowsetsCapability>,
                                                NoInput) const {
    return cache_->operations();
  }

 private:
  std::shared_ptr<const RowsetCacheSource> cache_;
};

}  // namespace oskel::runtime
