#pragma once

// The worker thread pool: a fixed set of operating-system threads, divided into groups, that
// runs the engine's query work, jobs and background steps.
//
// A unit of work is offered to every group whose labels include the labels the work asks for;
// the first idle worker of any of those groups runs it, exactly once. Idle workers first ask the
// pool's idle hooks for work, look for queued work a little longer (a few of them at a time, the
// others sleep at once), then sleep (at most 1.013 s at a time) until work arrives for a queue
// they serve. Workers are named "oskel_worker"; the
// threads of a group marked for it lower their scheduling priority when they start.
//
// Each group keeps one queue per worker: producers spread their items over them, a worker takes
// from its own and steals from its siblings' when that is empty, so producers and workers do not
// all meet on one queue. A queue is a ring that producers and workers share without a lock, with
// a locked spill-over behind it for bursts larger than the ring. Waking follows the rule of `IdleWorkers`: an item wakes at most one
// sleeping worker of each group it is offered to, and none while a worker of that group is
// already looking for work.
//
// A work item that fails or panics never ends its worker: failures (other than cancellations)
// and panics are counted and reported as diagnostic events, and the worker goes on.
//
// Shutdown (when the owner drops the pool, or calls `shutdown`) stops the workers, drops the work
// still queued without running it, and joins every worker thread, so that nothing of the pool
// runs after its owner has closed. A worker finishes the item it is running first; items are
// expected to observe their cancellation token.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "oskel/runtime/cancellation_token.h"
#include "oskel/runtime/channel/parker.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::runtime {

inline constexpr ErrorDomain kThreadPoolDomain{"thread_pool", ErrorCategory::kInternal};

class ThreadPoolError : public TableError<ThreadPoolError> {
 public:
  enum class Kind : int { UnsuitableState, InvalidWorker };
  static constexpr const ErrorDomain& kDomain = kThreadPoolDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"UnsuitableState", "the thread pool is not in a suitable state"},
      {"InvalidWorker", "provided worker index is invalid"},
  };
  static Error of(Kind kind) { return ThreadPoolError(kind).to_error(); }

 private:
  friend TableError;
  using TableError::TableError;
};

// The name of every worker thread.
inline constexpr std::string_view kWorkerThreadName = "oskel_worker";
// The longest a waiting worker sleeps before it looks for work again.
inline constexpr std::chrono::nanoseconds kWorkerParkTimeout =
    std::chrono::seconds(1) + std::chrono::nanoseconds(13'000'000);

// A unit of work: runs once, yields nothing or an error.
using WorkItem = std::move_only_function<Result<void>()>;
// Asked by idle workers for immediate work (e.g. from the job pile).
using IdleHook = std::function<std::optional<WorkItem>()>;

// The idle worker that asks a worker hook for work.
struct IdleWorker {
  std::uint32_t index = 0;     // the worker's index in the pool
  std::uint32_t group_id = 0;  // its group
  // Makes the worker ask its hooks again: wakes it when it sleeps, and otherwise makes its next
  // sleep return at once, so that a source of work which remembers this waker when it has
  // nothing never loses a wake-up.
  const Waker* waker = nullptr;
};
// An idle hook that is told which worker asks.
using WorkerIdleHook = std::function<std::optional<WorkItem>(const IdleWorker&)>;

// The threads registered on one queue, each with its parker. Dropping the table wakes the
// threads still in it.
class ParkedThreads {
 public:
  ParkedThreads() = default;
  ParkedThreads(ParkedThreads&&) noexcept = default;
  ParkedThreads& operator=(ParkedThreads&& other) noexcept {
    unpark_all();
    entries_ = std::move(other.entries_);
    other.entries_.clear();
    return *this;
  }
  ~ParkedThreads() { unpark_all(); }

  // Registers the thread (once per thread id).
  void add(std::uint32_t thread_id, const std::shared_ptr<Parker>& parker);
  // Empties the table and wakes every thread that was in it.
  void unpark_all();
  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  std::vector<std::pair<std::uint32_t, std::shared_ptr<Parker>>> entries_;
};

enum class WorkerState : std::uint8_t { kWaiting = 0, kIdle = 1, kRunning = 2 };

// What the owner keeps of each group: its id and its labels.
struct GroupDescriptor {
  std::uint32_t id = 0;
  std::vector<std::string> labels;
};

// A diagnostic event of the pool ("thread pool thread failed" / "thread pool thread panicked")
// under the target "oskelruntime::thread_pool", with the error as its `err` property.
struct ThreadPoolEvent {
  std::string_view target;
  std::string_view message;
  std::string err;
};
using ThreadPoolEventSink = void (*)(const ThreadPoolEvent&);
// Installs the process-wide receiver of the pool's events (the diagnostics layer); null drops
// them.
void set_thread_pool_event_sink(ThreadPoolEventSink sink) noexcept;

class ThreadPoolBuilder {
 public:
  // Adds a group of `threads` workers; returns its id (0, 1, 2 … in the order added).
  std::uint32_t add_group(std::uint32_t threads, bool deprioritize);
  // Adds an idle hook; hooks are asked in the order added.
  void add_idle_hook(IdleHook hook) { hooks_.push_back(std::move(hook)); }
  // Adds an idle hook that is told which worker asks; asked after the plain hooks.
  void add_worker_idle_hook(WorkerIdleHook hook) { worker_hooks_.push_back(std::move(hook)); }

 private:
  friend class ThreadPool;
  struct GroupSettings {
    std::uint32_t threads;
    std::uint32_t id;
    bool deprioritize;
  };
  std::vector<GroupSettings> groups_;
  std::vector<IdleHook> hooks_;
  std::vector<WorkerIdleHook> worker_hooks_;
};

namespace detail {
struct GroupWork;
struct IdleHookChain;
}  // namespace detail

class ThreadPool {
 public:
  // Starts every worker thread. A thread that cannot be created stops the program.
  static std::unique_ptr<ThreadPool> spawn(ThreadPoolBuilder builder);

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Shuts the pool down and joins its threads.
  ~ThreadPool();

  // Offers `item` to every group of `groups` whose labels contain all of `selector` (an empty
  // selector matches every group); it runs once, on the first worker that takes it. Fails with
  // "the thread pool is not in a suitable state" when a matching group's queue is closed (the
  // item may still run in another matching group). A descriptor whose id has no queue stops the
  // program with "provided group id is invalid".
  Result<void> run(std::span<const GroupDescriptor> groups,
                   std::span<const std::string_view> selector, WorkItem item);
  // `run` for many items at once (each moved out of `items`): one lock per worker queue, and at
  // most min(items, sleeping workers) wake-ups per group.
  Result<void> run_batch(std::span<const GroupDescriptor> groups,
                         std::span<const std::string_view> selector, std::span<WorkItem> items);

  // Places `item` on the own queue of worker `index`.
  Result<void> run_on_worker(std::uint32_t index, WorkItem item);
  // Closes a group's queue: its workers skip it and it refuses new work.
  void close_group(std::uint32_t group_id);

  // Stops the workers: cancels the shutdown token, drops queued work unrun, wakes every waiting
  // worker and joins the threads (a worker that calls this itself is not joined, it leaves its
  // loop after the current item). Later `run` calls fail. Idempotent.
  void shutdown();

  const CancellationToken& shutdown_token() const noexcept { return token_; }

  struct WorkerInfo {
    std::uint32_t index;
    std::uint32_t group_id;
    WorkerState state;
    std::uint64_t items_completed = 0;  // work items the worker has run to their end
  };
  // Every worker with its group and current state, by index.
  std::vector<WorkerInfo> workers() const;
  // Number of workers of `group_id` in `state`.
  std::size_t count_workers(std::uint32_t group_id, WorkerState state) const;
  std::size_t worker_count() const noexcept { return workers_.size(); }

 private:
  struct Worker;
  ThreadPool();

  CancellationToken token_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::pair<std::uint32_t, std::shared_ptr<detail::GroupWork>>> groups_;
  std::mutex shutdown_mutex_;
  bool shut_down_ = false;
};

}  // namespace oskel::runtime
