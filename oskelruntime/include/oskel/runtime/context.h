#pragma once

// The runtime execution context of a unit of work (a query, a job, a background step), shared by
// all of its tasks: the cancellation token that stops them all, the slot that keeps the first
// failure among them, the limits each task checks, the per-task statistics table and the registry
// of the channels that join the tasks. Contexts are created and tracked by a `TaskTracker`, or
// created standalone.
//
// Lock order: the failure slot's mutex before the channel registry's; no other path holds two of
// the context's mutexes. A context's end takes the tracker's mutex, so no reference to a context
// is released while that mutex is held.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "oskel/runtime/cancellation_token.h"
#include "oskel/runtime/errors.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::runtime {

class TaskTracker;

// Defaults of contexts created without a tracker.
inline constexpr std::uint64_t kDefaultMaxCheckInterval = 13001;
inline constexpr std::uint64_t kDefaultWorkingSetLimit = 209'715'200;     // 200 MiB
inline constexpr std::uint64_t kMinTrackerWorkingSetLimit = 52'428'800;   // 50 MiB
inline constexpr std::uint64_t kMaxTrackerWorkingSetLimit = 209'715'200;  // 200 MiB

// The id of a task within its unit of work; keys the statistics table.
struct TaskId {
  std::uint64_t value = 0;
  friend bool operator==(TaskId, TaskId) = default;
  // "TaskId(5)"
  std::string debug_string() const;
};

// What the starter of a task says about it; kept and merged, not interpreted here.
struct TaskDescriptor {
  std::array<std::uint8_t, 16> identity{};
  std::uint64_t word = 0;
  TaskId task_id;
  bool flag = false;
};

// A task's statistics, per task context and merged per task id in the context's table.
struct TaskStats {
  std::optional<std::uint64_t> minimum;
  std::array<std::uint8_t, 16> identity{};
  std::uint64_t word = 0;
  TaskId task_id;
  bool flag = false;
  // Set by the operator pipelines: whether the task's rows were replayed from the rowset cache
  // (true once any Memoize lookup of the task hit, false when its lookups missed, absent when it
  // looked nothing up).
  std::optional<bool> pipeline_flag;
  // Merged by `TaskExecutionContext::merge_status_flag`.
  std::optional<bool> status_flag;

  friend bool operator==(const TaskStats&, const TaskStats&) = default;

  // Merges `record` into this table entry: minimum is the smaller of the present values;
  // identity, word and task id are kept when non-zero, else taken; flag is ORed; an absent
  // optional flag takes the record's, a present one is ORed with it.
  void merge_from(const TaskStats& record);
};

// Options of a new context. Absent values take the tracker's defaults (or the standalone ones).
struct RuntimeContextOptions {
  std::optional<std::uint64_t> max_check_interval;
  std::optional<std::uint64_t> working_set_limit;
  // Two words for the creator's own use; not interpreted here.
  std::uint64_t word0 = 0;
  std::uint64_t word1 = 0;
  std::optional<std::string> description;
  // The token to use (for example the host's); a new clear token when absent.
  std::optional<CancellationToken> token;
  // The context's id; a random version-4 UUID when absent.
  std::optional<u128> id;
};

// The channels registered in a context. The channel registry defines the concrete table; the
// context only owns it. Destroying the table releases its channels: primitive channels are
// abandoned, so their waiting senders and receivers see the abandonment.
class ChannelRegistryState {
 public:
  virtual ~ChannelRegistryState() = default;
};

struct OwnerRecord;

// One owner name of a context and how many handles of that name are live at the moment it is
// read (0 when all were released: the name stays registered until it is taken again).
struct OwnerEntry {
  std::string name;
  std::uint64_t live = 0;
  friend bool operator==(const OwnerEntry&, const OwnerEntry&) = default;
};

// How long a context has existed, by the wall clock.
struct RunningTime {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // 0 to 999,999,999
  friend bool operator==(const RunningTime&, const RunningTime&) = default;
  // Whole milliseconds, the remainder dropped.
  std::uint64_t milliseconds() const { return seconds * 1000 + nanoseconds / 1'000'000; }
};

// The running time from `created` to `now`, both wall-clock readings in 100-nanosecond ticks;
// nothing when the clock now reads earlier than at creation (it was set back).
std::optional<RunningTime> running_time_between(std::uint64_t created, std::uint64_t now);

namespace detail {
// Hashes with a per-process random seed (ids may come from outside).
struct U128Hash {
  std::size_t operator()(u128 v) const noexcept;
};
struct TaskIdHash {
  std::size_t operator()(TaskId v) const noexcept;
};
}  // namespace detail

// The state shared by all handles and task contexts of one unit of work.
class RuntimeExecutionContextInner {
 public:
  ~RuntimeExecutionContextInner();
  RuntimeExecutionContextInner(const RuntimeExecutionContextInner&) = delete;
  RuntimeExecutionContextInner& operator=(const RuntimeExecutionContextInner&) = delete;

  u128 task_id() const noexcept { return task_id_; }
  const std::optional<std::string>& description() const noexcept { return description_; }
  std::uint64_t word0() const noexcept { return word0_; }
  std::uint64_t word1() const noexcept { return word1_; }
  const CancellationToken& token() const noexcept { return token_; }
  std::uint64_t max_check_interval() const noexcept { return max_check_interval_; }
  std::uint64_t working_set_limit() const noexcept { return working_set_limit_; }
  std::chrono::steady_clock::time_point start_time() const noexcept { return start_time_; }
  // Milliseconds since the context started.
  std::uint64_t running_time_ms() const noexcept;
  // The wall-clock time the context was created, in 100-nanosecond ticks since 1601-01-01.
  std::uint64_t created_ticks() const noexcept { return created_ticks_; }
  // The time elapsed since creation by the wall clock (not a monotonic one, so that it agrees
  // with the creation time shown beside it); nothing when the clock was set back before the
  // creation time.
  std::optional<RunningTime> running_time() const;

  // None while the token is clear; else a copy of the stored first failure ("the task failed"
  // with its cause) or, when nothing failed, "an operation was canceled".
  std::optional<Error> check_canceled() const;

  // Records `cause` as the context's failure unless one is stored already, cancels the token,
  // releases every registered channel (abandoning the primitive ones) and returns the stored
  // failure ("the task failed" with the first cause). A later cause is dropped. Whoever meets a
  // channel abandoned here finds the token cancelled and the failure stored.
  Error fail(Error cause);

  // The stored failure, if any.
  std::optional<Error> failure() const;

  // Merges `record` into the statistics entry of `task_id` (created empty when missing) and
  // returns the merged entry.
  TaskStats merge_task_stats(TaskId task_id, const TaskStats& record);
  // The table's record of `task_id`, or an empty record.
  TaskStats task_stats(TaskId task_id) const;
  // Inserts the descriptor's entry when the id has none; an existing entry is left alone.
  void register_task(const TaskDescriptor& descriptor);

  using TaskTable = boost::unordered_flat_map<TaskId, TaskStats, detail::TaskIdHash>;
  // An exact copy of the task table, copied as a whole under the mutex under which tasks register
  // and publish, so each entry is from before or after a publication, never between.
  TaskTable snapshot_tasks() const {
    std::lock_guard lock(tasks_mutex_);
    return tasks_;
  }

  // Runs `f(std::unique_ptr<ChannelRegistryState>& table)` under the registry mutex. The table is
  // null until the channel registry creates it, and again after the context failed.
  template <class F>
  decltype(auto) with_channel_registry(F&& f) {
    std::lock_guard lock(channels_mutex_);
    return std::forward<F>(f)(channels_);
  }

  // Owner names with live owner handles and their numbers of handles, sorted by name.
  std::vector<std::pair<std::string, std::size_t>> owners() const;
  // Every registered owner name with its live count at this moment, released names included
  // (count 0), in the registry's own order, which differs between processes. The registry's lock
  // is held only while names and counts are copied.
  std::vector<OwnerEntry> owners_snapshot() const;

 private:
  friend class RuntimeExecutionContext;
  friend class TaskTracker;
  friend class OwnerHandle;
  RuntimeExecutionContextInner(RuntimeContextOptions&& options, std::uint64_t max_check_interval,
                               std::uint64_t working_set_limit,
                               std::shared_ptr<TaskTracker> tracker);

  std::shared_ptr<OwnerRecord> acquire_owner_record(const std::string& name);

  const u128 task_id_;
  const std::optional<std::string> description_;
  const std::uint64_t word0_;
  const std::uint64_t word1_;
  const CancellationToken token_;
  const std::shared_ptr<TaskTracker> tracker_;
  const std::chrono::steady_clock::time_point start_time_;
  const std::uint64_t created_ticks_;
  const std::uint64_t max_check_interval_;
  const std::uint64_t working_set_limit_;

  mutable std::mutex tasks_mutex_;
  boost::unordered_flat_map<TaskId, TaskStats, detail::TaskIdHash> tasks_;

  std::mutex channels_mutex_;
  std::unique_ptr<ChannelRegistryState> channels_;

  mutable std::mutex failure_mutex_;
  std::optional<Error> failure_;

  mutable std::mutex owners_mutex_;
  boost::unordered_flat_map<std::string, std::weak_ptr<OwnerRecord>> owners_;
};

class OwnerHandle;

// A handle to a runtime execution context. Copies share the context; the context ends (its token
// is cancelled and it leaves its tracker) when the last handle and task context are gone.
class RuntimeExecutionContext {
 public:
  // A context outside any tracker (defaults: check interval 13001, working set 200 MiB).
  static RuntimeExecutionContext standalone(RuntimeContextOptions options = {});

  const std::shared_ptr<RuntimeExecutionContextInner>& inner() const noexcept { return inner_; }
  RuntimeExecutionContextInner* operator->() const noexcept { return inner_.get(); }

  // A word the handle's creator may attach; task contexts copy it with the handle.
  const std::shared_ptr<const std::uint64_t>& attachment() const noexcept { return attachment_; }
  RuntimeExecutionContext with_attachment(std::shared_ptr<const std::uint64_t> word) const {
    return RuntimeExecutionContext(inner_, std::move(word));
  }

  Error fail(Error cause) const { return inner_->fail(std::move(cause)); }
  std::optional<Error> check_canceled() const { return inner_->check_canceled(); }
  const CancellationToken& token() const noexcept { return inner_->token(); }

  // Registers a named holder of the context (handles of one name share one record).
  OwnerHandle add_owner(std::string name) const;

 private:
  friend class TaskTracker;
  explicit RuntimeExecutionContext(std::shared_ptr<RuntimeExecutionContextInner> inner,
                                   std::shared_ptr<const std::uint64_t> attachment = nullptr)
      : inner_(std::move(inner)), attachment_(std::move(attachment)) {}

  std::shared_ptr<RuntimeExecutionContextInner> inner_;
  std::shared_ptr<const std::uint64_t> attachment_;
};

// A named holder of a context. Releasing the last handle of a name leaves the name's entry dead.
class OwnerHandle {
 public:
  OwnerHandle(OwnerHandle&&) noexcept = default;
  OwnerHandle& operator=(OwnerHandle&&) noexcept = default;
  ~OwnerHandle();

  const std::string& name() const noexcept;
  // Moves this handle to another name; nothing happens when the name is the current one.
  void rename(std::string name);
  const std::shared_ptr<RuntimeExecutionContextInner>& context() const noexcept { return inner_; }

 private:
  friend class RuntimeExecutionContext;
  OwnerHandle(std::shared_ptr<RuntimeExecutionContextInner> inner,
              std::shared_ptr<OwnerRecord> record)
      : inner_(std::move(inner)), record_(std::move(record)) {}

  std::shared_ptr<RuntimeExecutionContextInner> inner_;
  std::shared_ptr<OwnerRecord> record_;
};

// What the task listing shows of one live context.
struct TaskListingRow {
  u128 task_id = 0;
  std::optional<std::string> description;
  std::uint64_t working_set_limit_bytes = 0;
  // By the wall clock; absent when the clock was set back before the creation time.
  std::optional<std::uint64_t> running_time_ms;
  bool is_canceled = false;
  // Owner names with live handles and their numbers of handles, sorted by name.
  std::vector<std::pair<std::string, std::size_t>> owners;
};

// Defaults for the contexts of a tracker.
struct TaskTrackerOptions {
  std::optional<std::uint64_t> max_check_interval;
  std::optional<std::uint64_t> working_set_limit;
};

// Creates and tracks the runtime execution contexts of a store (the state behind the namespace
// object "runtime_execution_context"). Holds weak entries only: a context leaves the tracker when
// it ends.
class TaskTracker : public std::enable_shared_from_this<TaskTracker> {
 public:
  // Name (and display signature) of the namespace object that answers task tracking.
  static constexpr std::string_view kObjectName = "runtime_execution_context";
  // The namespace object's type identity.
  static constexpr u128 kTypeIdentity =
      (static_cast<u128>(0x6f736b656c72756eULL) << 64) | 0x74696d6563747831ULL;

  // Defaults: check interval from the options, else 13001; working-set limit from the options,
  // else the memory limit divided by the worker thread count (0 counts as 1) clamped to
  // [50 MiB, 200 MiB], or 200 MiB without a memory limit.
  static std::shared_ptr<TaskTracker> create(const TaskTrackerOptions& options,
                                             std::optional<std::uint64_t> memory_limit_bytes,
                                             std::uint64_t worker_threads);

  std::uint64_t default_max_check_interval() const noexcept { return default_max_check_interval_; }
  std::uint64_t default_working_set_limit() const noexcept { return default_working_set_limit_; }

  // Fails with "the runtime has been shut down" after close, and with "attempt to add multiple
  // tasks with the same id" when a live context has the id.
  Result<RuntimeExecutionContext> create_context(RuntimeContextOptions options);
  // The live context with this id.
  std::optional<RuntimeExecutionContext> lookup(u128 id);
  // Every live context.
  std::vector<RuntimeExecutionContext> list();
  // One row per live context, for the task listing.
  std::vector<TaskListingRow> task_rows();
  // Shuts the tracker down: cancels every live context; later creates fail. Always succeeds.
  Result<void> close();
  bool is_closed() const;

  // Number of entries in the map (live or not yet removed); for tests.
  std::size_t entry_count() const;

  // Only through create(): the tracker must be owned by a shared_ptr.
  struct Passkey {
    explicit Passkey() = default;
  };
  TaskTracker(Passkey, std::uint64_t max_check_interval, std::uint64_t working_set_limit);

 private:
  friend class RuntimeExecutionContextInner;
  struct Entry {
    std::weak_ptr<RuntimeExecutionContextInner> context;
    const RuntimeExecutionContextInner* identity;
  };
  void remove_entry(u128 id, const RuntimeExecutionContextInner* identity);

  const std::uint64_t default_max_check_interval_;
  const std::uint64_t default_working_set_limit_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  boost::unordered_flat_map<u128, Entry, detail::U128Hash> entries_;
};

}  // namespace oskel::runtime
