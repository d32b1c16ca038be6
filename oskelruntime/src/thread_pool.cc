#include "oskel/runtime/thread_pool.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "oskel/runtime/errors.h"
#include "oskel/runtime/metrics.h"
#include "oskel/runtime/process.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/thread.h"

namespace oskel::runtime {

namespace {

std::atomic<ThreadPoolEventSink> g_event_sink{nullptr};

constexpr std::string_view kEventTarget = "oskelruntime::thread_pool";

void emit(std::string_view message, std::string err) {
  if (ThreadPoolEventSink sink = g_event_sink.load(std::memory_order_acquire)) {
    sink(ThreadPoolEvent{kEventTarget, message, std::move(err)});
  }
}

Error unsuitable_state() {
  return Error(kThreadPoolDomain, static_cast<int>(ThreadPoolErrc::kUnsuitableState),
               "the thread pool is not in a suitable state");
}

}  // namespace

void set_thread_pool_event_sink(ThreadPoolEventSink sink) noexcept {
  g_event_sink.store(sink, std::memory_order_release);
}

void ParkedThreads::add(std::uint32_t thread_id, const std::shared_ptr<Parker>& parker) {
  for (const auto& e : entries_) {
    if (e.first == thread_id) return;
  }
  entries_.emplace_back(thread_id, parker);
}

void ParkedThreads::unpark_all() {
  auto entries = std::move(entries_);
  entries_.clear();
  for (const auto& e : entries) e.second->unpark();
}

std::uint32_t ThreadPoolBuilder::add_group(std::uint32_t threads, bool deprioritize) {
  const auto id = static_cast<std::uint32_t>(groups_.size());
  groups_.push_back(GroupSettings{threads, id, deprioritize});
  return id;
}

namespace detail {

// A work item that may sit in several queues and runs at most once.
struct OnceTask {
  explicit OnceTask(WorkItem w) : item(std::move(w)) {}
  // The item for the first caller; none for everybody else.
  std::optional<WorkItem> take() {
    if (taken.exchange(true, std::memory_order_acq_rel)) return std::nullopt;
    return std::move(item);
  }
  std::atomic<bool> taken{false};
  WorkItem item;
};

template <class Entry>
struct WorkQueue {
  std::mutex mutex;
  std::deque<Entry> entries;
  ParkedThreads parked;
  bool closed = false;

  // Takes the queued entries and the parked table out (to drop and wake outside the mutex).
  void drain(std::deque<Entry>& dropped, ParkedThreads& wake) {
    std::lock_guard lock(mutex);
    dropped.swap(entries);
    wake = std::move(parked);
    closed = true;
  }
};

struct IdleHookChain {
  std::vector<IdleHook> hooks;
  std::optional<WorkItem> next() const {
    for (const auto& hook : hooks) {
      if (auto item = hook()) return item;
    }
    return std::nullopt;
  }
};

}  // namespace detail

using GroupQueue = detail::WorkQueue<std::shared_ptr<detail::OnceTask>>;
using OwnQueue = detail::WorkQueue<WorkItem>;

struct ThreadPool::Worker {
  std::uint32_t index = 0;
  std::uint32_t group_id = 0;
  std::shared_ptr<OwnQueue> own;
  std::shared_ptr<std::atomic<std::uint8_t>> state;
  std::thread thread;
};

namespace {

struct WorkerArgs {
  std::shared_ptr<OwnQueue> own;
  std::shared_ptr<GroupQueue> group;
  std::shared_ptr<const detail::IdleHookChain> hooks;
  std::shared_ptr<std::atomic<std::uint8_t>> state;
  CancellationToken token;
  std::uint32_t group_id;
  bool deprioritize;
  std::uint32_t index;
};

void set_state(std::atomic<std::uint8_t>& state, WorkerState s) {
  state.store(static_cast<std::uint8_t>(s), std::memory_order_relaxed);
}

// Runs one item inside the panic guard and reports how it ended.
void run_item(WorkItem& item, std::atomic<std::uint8_t>& state) {
  set_state(state, WorkerState::kRunning);
  auto& metrics = RuntimeMetrics::get();
  std::optional<Result<void>> result;
  std::optional<std::string> panicked;
  try {
    result.emplace(item());
  } catch (const Panic& p) {
    panicked = p.message();
  } catch (const std::exception& e) {
    panicked = e.what();
  } catch (...) {
    panicked = "unknown panic";
  }
  // The item (and whatever it captured) goes before the worker looks for the next one.
  item = nullptr;
  if (panicked) {
    metrics.thread_pool_item_panic.increment();
    emit("thread pool thread panicked", std::move(*panicked));
  } else {
    metrics.thread_pool_item_complete.increment();
    if (!*result && !is_canceled(result->error())) {
      metrics.thread_pool_item_failed.increment();
      emit("thread pool thread failed", result->error().full_message());
    }
  }
  set_state(state, WorkerState::kWaiting);
}

void worker_main(WorkerArgs args) {
  platform::set_current_thread_name(kWorkerThreadName);
  auto& metrics = RuntimeMetrics::get();
  metrics.thread_pool_thread_start.increment();
  if (args.deprioritize) {
    metrics.thread_pool_thread_deprioritize.increment();
    lower_thread_priority();
  }
  const std::uint32_t tid = platform::current_thread_id();
  const std::shared_ptr<Parker>& parker = current_parker();
  std::atomic<std::uint8_t>& state = *args.state;

  while (!args.token.is_cancelled()) {
    // 1. The worker's own queue.
    std::optional<WorkItem> item;
    {
      std::lock_guard lock(args.own->mutex);
      if (!args.own->closed) {
        args.own->parked.add(tid, parker);
        if (!args.own->entries.empty()) {
          item.emplace(std::move(args.own->entries.front()));
          args.own->entries.pop_front();
        }
      }
    }
    // 2. The group's queue; copies of tasks already taken elsewhere are dropped.
    while (!item) {
      std::shared_ptr<detail::OnceTask> task;
      {
        std::lock_guard lock(args.group->mutex);
        if (args.group->closed) break;
        args.group->parked.add(tid, parker);
        if (args.group->entries.empty()) break;
        task = std::move(args.group->entries.front());
        args.group->entries.pop_front();
      }
      item = task->take();
    }
    // 3. The idle hooks.
    if (!item) {
      set_state(state, WorkerState::kIdle);
      try {
        item = args.hooks->next();
      } catch (const Panic& p) {
        metrics.thread_pool_item_panic.increment();
        emit("thread pool thread panicked", p.message());
      }
      if (item) metrics.thread_pool_idle_run_immediate.increment();
    }
    if (item) {
      run_item(*item, state);
      continue;
    }
    // 4. Nothing to do: wait for an enqueue, the shutdown, or the timeout.
    set_state(state, WorkerState::kWaiting);
    parker->park_timeout(kWorkerParkTimeout);
  }
}

}  // namespace

ThreadPool::ThreadPool() = default;

std::unique_ptr<ThreadPool> ThreadPool::spawn(ThreadPoolBuilder builder) {
  std::unique_ptr<ThreadPool> pool(new ThreadPool());
  auto hooks = std::make_shared<detail::IdleHookChain>();
  hooks->hooks = std::move(builder.hooks_);
  std::uint32_t index = 0;
  for (const auto& settings : builder.groups_) {
    auto group = std::make_shared<GroupQueue>();
    pool->groups_.emplace_back(settings.id, group);
    for (std::uint32_t i = 0; i < settings.threads; ++i, ++index) {
      auto worker = std::make_unique<Worker>();
      worker->index = index;
      worker->group_id = settings.id;
      worker->own = std::make_shared<OwnQueue>();
      worker->state = std::make_shared<std::atomic<std::uint8_t>>(
          static_cast<std::uint8_t>(WorkerState::kWaiting));
      WorkerArgs args{worker->own,  group,       hooks,
                      worker->state, pool->token_, settings.id,
                      settings.deprioritize, index};
      try {
        worker->thread = std::thread(worker_main, std::move(args));
      } catch (const std::system_error& e) {
        panic(std::string("failed to spawn thread: ") + e.what());
      }
      pool->workers_.push_back(std::move(worker));
    }
  }
  return pool;
}

ThreadPool::~ThreadPool() { shutdown(); }

Result<void> ThreadPool::run(std::span<const GroupDescriptor> groups,
                             std::span<const std::string_view> selector, WorkItem item) {
  RuntimeMetrics::get().thread_pool_run_enqueue.increment();
  auto task = std::make_shared<detail::OnceTask>(std::move(item));
  for (const GroupDescriptor& g : groups) {
    const bool matches = std::all_of(selector.begin(), selector.end(), [&](std::string_view l) {
      return std::find(g.labels.begin(), g.labels.end(), l) != g.labels.end();
    });
    if (!matches) continue;
    auto it = std::find_if(groups_.begin(), groups_.end(),
                           [&](const auto& entry) { return entry.first == g.id; });
    if (it == groups_.end()) panic("provided group id is invalid");
    GroupQueue& queue = *it->second;
    ParkedThreads wake;
    {
      std::lock_guard lock(queue.mutex);
      if (queue.closed) return fail(unsuitable_state());
      queue.entries.push_back(task);
      wake = std::move(queue.parked);
    }
    wake.unpark_all();
  }
  return {};
}

Result<void> ThreadPool::run_on_worker(std::uint32_t index, WorkItem item) {
  if (index >= workers_.size()) {
    return fail(Error(kThreadPoolDomain, static_cast<int>(ThreadPoolErrc::kInvalidWorker),
                      "provided worker index is invalid"));
  }
  OwnQueue& queue = *workers_[index]->own;
  ParkedThreads wake;
  {
    std::lock_guard lock(queue.mutex);
    if (queue.closed) return fail(unsuitable_state());
    queue.entries.push_back(std::move(item));
    wake = std::move(queue.parked);
  }
  wake.unpark_all();
  return {};
}

void ThreadPool::close_group(std::uint32_t group_id) {
  for (auto& [id, queue] : groups_) {
    if (id != group_id) continue;
    ParkedThreads wake;
    {
      std::lock_guard lock(queue->mutex);
      queue->closed = true;
      wake = std::move(queue->parked);
    }
    wake.unpark_all();
  }
}

void ThreadPool::shutdown() {
  std::lock_guard guard(shutdown_mutex_);
  if (shut_down_) return;
  shut_down_ = true;
  token_.cancel();
  // Queued work is dropped unrun, outside the queues' mutexes (dropping an item may run code).
  for (auto& [id, queue] : groups_) {
    std::deque<std::shared_ptr<detail::OnceTask>> dropped;
    ParkedThreads wake;
    queue->drain(dropped, wake);
    wake.unpark_all();
  }
  for (auto& worker : workers_) {
    std::deque<WorkItem> dropped;
    ParkedThreads wake;
    worker->own->drain(dropped, wake);
    wake.unpark_all();
  }
  const auto self = std::this_thread::get_id();
  for (auto& worker : workers_) {
    if (!worker->thread.joinable()) continue;
    if (worker->thread.get_id() == self) {
      // A worker that shuts its own pool down cannot wait for itself; it leaves its loop after
      // the current item, holding only its own references.
      worker->thread.detach();
      continue;
    }
    worker->thread.join();
  }
}

std::vector<ThreadPool::WorkerInfo> ThreadPool::workers() const {
  std::vector<WorkerInfo> out;
  out.reserve(workers_.size());
  for (const auto& w : workers_) {
    out.push_back(WorkerInfo{w->index, w->group_id,
                             static_cast<WorkerState>(w->state->load(std::memory_order_relaxed))});
  }
  return out;
}

std::size_t ThreadPool::count_workers(std::uint32_t group_id, WorkerState state) const {
  std::size_t n = 0;
  for (const auto& w : workers_) {
    if (w->group_id == group_id &&
        static_cast<WorkerState>(w->state->load(std::memory_order_relaxed)) == state) {
      ++n;
    }
  }
  return n;
}

}  // namespace oskel::runtime
