#include "oskel/runtime/thread_pool.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>

#include "oskel/runtime/errors.h"
#include "oskel/runtime/idle_workers.h"
#include "oskel/runtime/metrics.h"
#include "oskel/runtime/process.h"
#include "oskel/runtime/spin_lock.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/thread.h"
#include "oskel/std/platform/wait.h"

namespace oskel::runtime {

namespace {

std::atomic<ThreadPoolEventSink> g_event_sink{nullptr};

constexpr std::string_view kEventTarget = "oskelruntime::thread_pool";

// How long a worker that found nothing keeps looking before it goes to sleep (some 10 µs): items
// offered in a quick series then find it awake, and their producers need not wake anybody (a
// wake-up is a system call, and on a virtual machine an expensive one). It looks after 1, 2, 4 …
// pauses, up to kSearchMaxPause between looks, so that a searcher soon after running out of
// work sees the next item at once and a longer search leaves the queues' cache lines alone.
constexpr int kSearchPauses = 512;
constexpr int kSearchMaxPause = 32;
// Completed items are added to the shared counter in batches of this many (and whenever the
// worker runs out of work), so that busy workers do not all write one cache line per item.
constexpr std::uint64_t kCompleteBatch = 64;

void emit(std::string_view message, std::string err) {
  if (ThreadPoolEventSink sink = g_event_sink.load(std::memory_order_acquire)) {
    sink(ThreadPoolEvent{kEventTarget, message, std::move(err)});
  }
}

Error unsuitable_state() { return ThreadPoolError::of(ThreadPoolError::Kind::UnsuitableState); }

// Where this producer thread puts its next item: spreads one producer's items over a group's
// queues without a shared counter, kLaneRun items in a row to each, so that consecutive pushes
// often find the queue's cache line still in the producer's cache.
constexpr std::size_t kLaneRun = 128;
std::size_t next_lane(std::size_t lanes) noexcept {
  thread_local std::size_t cursor = platform::current_thread_id() * kLaneRun;
  return cursor++ / kLaneRun % lanes;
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

// A work item offered to several groups: it sits in one queue of each and runs at most once.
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

// An entry of a group queue: an item offered to this group only, or a shared one.
struct GroupEntry {
  WorkItem item;
  std::shared_ptr<OnceTask> shared;

  std::optional<WorkItem> take() {
    if (shared) return shared->take();
    return std::move(item);
  }
};

// A growable ring of entries, oldest first: no allocation per entry once it has grown.
template <class Entry>
class Ring {
 public:
  bool empty() const noexcept { return count_ == 0; }
  std::size_t size() const noexcept { return count_; }
  void push(Entry&& e) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) & (slots_.size() - 1)] = std::move(e);
    ++count_;
  }
  Entry pop() {
    Entry e = std::move(slots_[head_]);
    slots_[head_] = Entry();  // nothing the item captured stays behind in the slot
    head_ = (head_ + 1) & (slots_.size() - 1);
    --count_;
    return e;
  }

 private:
  void grow() {
    std::vector<Entry> bigger(std::max<std::size_t>(16, slots_.size() * 2));
    for (std::size_t i = 0; i < count_; ++i) {
      bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    }
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<Entry> slots_;  // a power of two long
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// One worker's queue. `size` mirrors the entries' count so that others can look without the
// lock; `closed` refuses new entries.
template <class Entry>
struct alignas(64) Lane {
  SpinLock lock;
  Ring<Entry> entries;
  std::atomic<std::size_t> size{0};
  bool closed = false;  // under lock

  bool push(Entry&& e) {
    std::lock_guard guard(lock);
    if (closed) return false;
    entries.push(std::move(e));
    size.store(entries.size(), std::memory_order_relaxed);
    return true;
  }
  // Appends the whole range under one lock.
  template <class It, class Make>
  bool push_range(It first, It last, Make&& make) {
    std::lock_guard guard(lock);
    if (closed) return false;
    for (; first != last; ++first) entries.push(make(*first));
    size.store(entries.size(), std::memory_order_relaxed);
    return true;
  }
  bool has_entries() const noexcept { return size.load(std::memory_order_relaxed) != 0; }
  // The oldest entry; `wait` false gives up when another thread holds the lock (stealing).
  std::optional<Entry> pop(bool wait) {
    if (!has_entries()) return std::nullopt;
    std::unique_lock guard(lock, std::defer_lock);
    if (wait) {
      guard.lock();
    } else if (!guard.try_lock()) {
      return std::nullopt;
    }
    if (entries.empty()) return std::nullopt;
    std::optional<Entry> e(entries.pop());
    size.store(entries.size(), std::memory_order_relaxed);
    return e;
  }
  // Refuses new entries and hands the queued ones out, to be dropped outside the lock.
  Ring<Entry> close_and_take() {
    std::lock_guard guard(lock);
    closed = true;
    size.store(0, std::memory_order_relaxed);
    return std::exchange(entries, {});
  }
  void close() {
    std::lock_guard guard(lock);
    closed = true;
  }
};

// A group queue: a fixed ring that producers and workers share without a lock (producers meet
// only on `tail`, workers only on `head`, and each entry's cell is handed from one to the other
// by its sequence number), and behind it a locked queue for what does not fit. While the locked
// queue holds anything, new entries go there too, so that entries leave in the order they came.
struct GroupLane {
  static constexpr std::size_t kCells = 256;  // a power of two
  struct alignas(64) Cell {
    std::atomic<std::size_t> seq{0};
    GroupEntry entry;
  };

  GroupLane() : cells(new Cell[kCells]) {
    for (std::size_t i = 0; i < kCells; ++i) cells[i].seq.store(i, std::memory_order_relaxed);
  }

  bool push(GroupEntry&& e) {
    if (closed.load(std::memory_order_acquire)) return false;
    if (overflow.has_entries() || !ring_push(e)) return overflow.push(std::move(e));
    return true;
  }
  template <class It, class Make>
  bool push_range(It first, It last, Make&& make) {
    if (closed.load(std::memory_order_acquire)) return false;
    for (; first != last && !overflow.has_entries(); ++first) {
      GroupEntry e = make(*first);
      if (!ring_push(e)) {
        if (!overflow.push(std::move(e))) return false;
        ++first;
        break;
      }
    }
    return first == last || overflow.push_range(first, last, make);
  }
  bool has_entries() const noexcept {
    const std::size_t h = head.load(std::memory_order_relaxed);
    return cells[h & (kCells - 1)].seq.load(std::memory_order_relaxed) == h + 1 ||
           overflow.has_entries();
  }
  // The oldest entry; `wait` false gives up when the locked queue is busy (stealing).
  std::optional<GroupEntry> pop(bool wait) {
    std::size_t pos = head.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells[pos & (kCells - 1)];
      const std::size_t seq = c.seq.load(std::memory_order_acquire);
      const auto dif = static_cast<std::ptrdiff_t>(seq - (pos + 1));
      if (dif == 0) {
        if (head.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          std::optional<GroupEntry> e(std::move(c.entry));
          c.entry = GroupEntry();  // nothing the item captured stays behind in the cell
          c.seq.store(pos + kCells, std::memory_order_release);
          return e;
        }
      } else if (dif < 0) {
        return overflow.pop(wait);
      } else {
        pos = head.load(std::memory_order_relaxed);
      }
    }
  }
  // Refuses new entries and hands the queued ones out, to be dropped by the caller.
  std::vector<GroupEntry> close_and_take() {
    closed.store(true, std::memory_order_release);
    std::vector<GroupEntry> out;
    while (auto e = pop(true)) out.push_back(std::move(*e));
    Ring<GroupEntry> rest = overflow.close_and_take();
    while (!rest.empty()) out.push_back(rest.pop());
    return out;
  }
  void close() {
    closed.store(true, std::memory_order_release);
    overflow.close();
  }

 private:
  bool ring_push(GroupEntry& e) {
    std::size_t pos = tail.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells[pos & (kCells - 1)];
      const std::size_t seq = c.seq.load(std::memory_order_acquire);
      const auto dif = static_cast<std::ptrdiff_t>(seq - pos);
      if (dif == 0) {
        if (tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          c.entry = std::move(e);
          c.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (dif < 0) {
        return false;  // full
      } else {
        pos = tail.load(std::memory_order_relaxed);
      }
    }
  }

  std::unique_ptr<Cell[]> cells;
  alignas(64) std::atomic<std::size_t> tail{0};
  std::atomic<bool> closed{false};
  alignas(64) std::atomic<std::size_t> head{0};
  Lane<GroupEntry> overflow;
};

// A group's queues, one per worker (at least one, so that a group without workers still holds
// what is offered to it), and its idle workers.
struct GroupWork {
  explicit GroupWork(std::size_t workers)
      : idle(workers), lanes(std::max<std::size_t>(workers, 1)) {}

  bool has_work() const noexcept {
    if (closed.load(std::memory_order_relaxed)) return false;
    for (const auto& lane : lanes) {
      if (lane.has_entries()) return true;
    }
    return false;
  }

  IdleWorkers idle;
  std::vector<GroupLane> lanes;
  std::atomic<bool> closed{false};
};

// What belongs to one worker and outlives the pool while the worker runs: its own queue and its
// state.
struct WorkerShared {
  Lane<WorkItem> own;
  alignas(64) std::atomic<std::uint8_t> state{static_cast<std::uint8_t>(WorkerState::kWaiting)};
  // Written only by the worker: its completed items.
  std::atomic<std::uint64_t> completed{0};
  // Set by the worker's waker: ask the hooks again before sleeping.
  alignas(64) std::atomic<bool> hook_wake{false};
};

struct IdleHookChain {
  std::vector<IdleHook> hooks;
  std::vector<WorkerIdleHook> worker_hooks;
  std::optional<WorkItem> next(const IdleWorker& worker) const {
    for (const auto& hook : hooks) {
      if (auto item = hook()) return item;
    }
    for (const auto& hook : worker_hooks) {
      if (auto item = hook(worker)) return item;
    }
    return std::nullopt;
  }
};

}  // namespace detail

using detail::GroupEntry;
using detail::GroupWork;
using detail::WorkerShared;

struct ThreadPool::Worker {
  std::uint32_t index = 0;
  std::uint32_t group_id = 0;
  std::uint32_t slot = 0;  // its number within its group
  std::shared_ptr<WorkerShared> shared;
  std::thread thread;
};

namespace {

struct WorkerArgs {
  std::shared_ptr<WorkerShared> self;
  std::shared_ptr<GroupWork> group;
  std::shared_ptr<const detail::IdleHookChain> hooks;
  CancellationToken token;
  std::uint32_t slot;  // the worker's number within its group
  bool deprioritize;
  std::uint32_t index;  // the worker's index in the pool
  std::uint32_t group_id;
  std::shared_ptr<const Waker> waker;
};

void set_state(std::atomic<std::uint8_t>& state, WorkerState s) {
  state.store(static_cast<std::uint8_t>(s), std::memory_order_relaxed);
}

// Completed items not yet added to the shared counter.
struct CompleteCount {
  std::uint64_t pending = 0;
  void add() {
    if (++pending == kCompleteBatch) flush();
  }
  void flush() {
    if (pending == 0) return;
    RuntimeMetrics::get().thread_pool_item_complete.add(pending);
    pending = 0;
  }
};

// Runs one item inside the panic guard and reports how it ended.
void run_item(WorkItem& item, WorkerShared& self, CompleteCount& complete) {
  std::atomic<std::uint8_t>& state = self.state;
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
    complete.add();
    self.completed.store(self.completed.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
    if (!*result && !is_canceled(result->error())) {
      complete.flush();
      metrics.thread_pool_item_failed.increment();
      emit("thread pool thread failed", result->error().full_message());
    }
  }
  set_state(state, WorkerState::kWaiting);
}

// The next queued item for the worker: its own queue, then its group queue, then its siblings'.
// Copies of shared items already taken elsewhere are dropped on the way.
std::optional<WorkItem> take_queued(const WorkerArgs& args) {
  if (auto item = args.self->own.pop(true)) return item;
  GroupWork& group = *args.group;
  if (group.closed.load(std::memory_order_relaxed)) return std::nullopt;
  const std::size_t lanes = group.lanes.size();
  for (std::size_t k = 0; k < lanes; ++k) {
    auto& lane = group.lanes[(args.slot + k) % lanes];
    while (auto entry = lane.pop(k == 0)) {
      if (auto item = entry->take()) return item;
    }
  }
  return std::nullopt;
}

bool has_own_queued(const WorkerArgs& args) {
  return args.self->own.has_entries() || (!args.group->closed.load(std::memory_order_relaxed) &&
                                          args.group->lanes[args.slot].has_entries());
}

bool has_queued(const WorkerArgs& args) {
  return args.self->own.has_entries() || args.group->has_work();
}

bool hooks_woken(const WorkerArgs& args) {
  return args.self->hook_wake.load(std::memory_order_seq_cst);
}

void worker_main(WorkerArgs args) {
  platform::set_current_thread_name(kWorkerThreadName);
  auto& metrics = RuntimeMetrics::get();
  metrics.thread_pool_thread_start.increment();
  if (args.deprioritize) {
    metrics.thread_pool_thread_deprioritize.increment();
    lower_thread_priority();
  }
  std::atomic<std::uint8_t>& state = args.self->state;
  IdleWorkers& idle = args.group->idle;
  CompleteCount complete;
  // Whether the worker counts among its group's searchers (it does from the first time it finds
  // nothing until it finds work again; sleeping is entered and left as a searcher).
  bool searching = false;

  while (!args.token.is_cancelled()) {
    std::optional<WorkItem> item = take_queued(args);
    if (!item) {
      complete.flush();
      set_state(state, WorkerState::kIdle);
      // A wake-up given before this point is answered by this very call.
      args.self->hook_wake.store(false, std::memory_order_seq_cst);
      try {
        item = args.hooks->next(IdleWorker{args.index, args.group_id, args.waker.get()});
      } catch (const Panic& p) {
        metrics.thread_pool_item_panic.increment();
        emit("thread pool thread panicked", p.message());
      }
      if (item) metrics.thread_pool_idle_run_immediate.increment();
      set_state(state, WorkerState::kWaiting);
    }
    if (item) {
      if (searching) {
        searching = false;
        idle.found_work([&] { return args.group->has_work(); });
      }
      run_item(*item, *args.self, complete);
      continue;
    }
    if (!searching) {
      idle.start_searching();
      searching = true;
    }
    // Only a few workers search at once (the rest sleep at once); a searcher looks at its own
    // queues first and at its siblings' every few looks, read-only until it sees an entry, so
    // that it does not take the queue locks from the producers. Between looks the processor is
    // offered to others now and then: on a machine with fewer free cores than searchers, the
    // thread holding a queue lock or producing the next items gets to run.
    bool seen = false;
    int pause = 1;
    int look = 0;
    for (int spent = 0; spent < kSearchPauses && !seen && idle.should_spin(); spent += pause) {
      if (pause == kSearchMaxPause && look % 4 == 3) {
        platform::yield_thread();
      } else {
        for (int i = 0; i < pause; ++i) SpinLock::relax();
      }
      if (pause < kSearchMaxPause) pause *= 2;
      seen = (++look % 4 == 0 ? has_queued(args) : has_own_queued(args)) || hooks_woken(args) ||
             args.token.is_cancelled();
    }
    if (seen) continue;
    // Nothing to do: wait for an offer, the shutdown, or the timeout.
    idle.sleep(
        args.slot,
        [&] { return has_queued(args) || hooks_woken(args) || args.token.is_cancelled(); },
        kWorkerParkTimeout);
  }
  complete.flush();
}

// The group queues among `groups` that `selector` matches, in order. A descriptor whose id has
// no queue stops the program.
template <class Fn>
void for_each_match(const std::vector<std::pair<std::uint32_t, std::shared_ptr<GroupWork>>>& own,
                    std::span<const GroupDescriptor> groups,
                    std::span<const std::string_view> selector, Fn&& fn) {
  for (const GroupDescriptor& g : groups) {
    const bool matches = std::all_of(selector.begin(), selector.end(), [&](std::string_view l) {
      return std::find(g.labels.begin(), g.labels.end(), l) != g.labels.end();
    });
    if (!matches) continue;
    auto it = std::find_if(own.begin(), own.end(),
                           [&](const auto& entry) { return entry.first == g.id; });
    if (it == own.end()) panic("provided group id is invalid");
    if (!fn(*it->second)) return;
  }
}

}  // namespace

ThreadPool::ThreadPool() = default;

std::unique_ptr<ThreadPool> ThreadPool::spawn(ThreadPoolBuilder builder) {
  std::unique_ptr<ThreadPool> pool(new ThreadPool());
  auto hooks = std::make_shared<detail::IdleHookChain>();
  hooks->hooks = std::move(builder.hooks_);
  hooks->worker_hooks = std::move(builder.worker_hooks_);
  std::uint32_t index = 0;
  for (const auto& settings : builder.groups_) {
    auto group = std::make_shared<GroupWork>(settings.threads);
    pool->groups_.emplace_back(settings.id, group);
    for (std::uint32_t i = 0; i < settings.threads; ++i, ++index) {
      auto worker = std::make_unique<Worker>();
      worker->index = index;
      worker->group_id = settings.id;
      worker->slot = i;
      worker->shared = std::make_shared<WorkerShared>();
      // The waker sets the worker's flag, then wakes it if it sleeps: a worker that has not gone
      // to sleep yet sees the flag in its last look before sleeping.
      auto waker = std::make_shared<const Waker>(
          worker->shared.get(), [shared = worker->shared, group, slot = i] {
            shared->hook_wake.store(true, std::memory_order_seq_cst);
            group->idle.notify_worker(slot);
          });
      WorkerArgs args{worker->shared,        group, hooks,       pool->token_,    i,
                      settings.deprioritize, index, settings.id, std::move(waker)};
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
  std::size_t matching = 0;
  for_each_match(groups_, groups, selector, [&](GroupWork&) { return ++matching < 2; });
  if (matching == 0) return {};
  // An item for one group needs no sharing.
  GroupEntry entry;
  if (matching == 1) {
    entry.item = std::move(item);
  } else {
    entry.shared = std::make_shared<detail::OnceTask>(std::move(item));
  }
  Result<void> result;
  for_each_match(groups_, groups, selector, [&](GroupWork& group) {
    GroupEntry copy{nullptr, entry.shared};
    GroupEntry& e = matching == 1 ? entry : copy;
    if (!group.lanes[next_lane(group.lanes.size())].push(std::move(e))) {
      result = fail(unsuitable_state());
      return false;
    }
    group.idle.notify(1);
    return true;
  });
  return result;
}

Result<void> ThreadPool::run_batch(std::span<const GroupDescriptor> groups,
                                   std::span<const std::string_view> selector,
                                   std::span<WorkItem> items) {
  if (items.empty()) return {};
  RuntimeMetrics::get().thread_pool_run_enqueue.add(items.size());
  std::size_t matching = 0;
  for_each_match(groups_, groups, selector, [&](GroupWork&) { return ++matching < 2; });
  if (matching == 0) return {};
  std::vector<std::shared_ptr<detail::OnceTask>> shared;
  if (matching > 1) {
    shared.reserve(items.size());
    for (WorkItem& item : items) {
      shared.push_back(std::make_shared<detail::OnceTask>(std::move(item)));
    }
  }
  Result<void> result;
  for_each_match(groups_, groups, selector, [&](GroupWork& group) {
    // Consecutive runs of items go to consecutive queues, one lock each.
    const std::size_t lanes = group.lanes.size();
    const std::size_t per_lane = (items.size() + lanes - 1) / lanes;
    std::size_t lane = next_lane(lanes);
    for (std::size_t first = 0; first < items.size(); first += per_lane) {
      const std::size_t last = std::min(items.size(), first + per_lane);
      auto& queue = group.lanes[lane];
      lane = (lane + 1) % lanes;
      bool pushed = false;
      if (matching == 1) {
        pushed = queue.push_range(items.begin() + first, items.begin() + last, [](WorkItem& w) {
          return GroupEntry{std::move(w), nullptr};
        });
      } else {
        pushed =
            queue.push_range(shared.begin() + first, shared.begin() + last, [](const auto& task) {
              return GroupEntry{nullptr, task};
            });
      }
      if (!pushed) {
        result = fail(unsuitable_state());
        if (first > 0) group.idle.notify(first);
        return false;
      }
    }
    group.idle.notify(items.size());
    return true;
  });
  return result;
}

Result<void> ThreadPool::run_on_worker(std::uint32_t index, WorkItem item) {
  if (index >= workers_.size()) {
    return fail(ThreadPoolError::of(ThreadPoolError::Kind::InvalidWorker));
  }
  const Worker& worker = *workers_[index];
  if (!worker.shared->own.push(std::move(item))) return fail(unsuitable_state());
  for (const auto& [id, group] : groups_) {
    if (id == worker.group_id) group->idle.notify_worker(worker.slot);
  }
  return {};
}

void ThreadPool::close_group(std::uint32_t group_id) {
  for (auto& [id, group] : groups_) {
    if (id != group_id) continue;
    group->closed.store(true, std::memory_order_relaxed);
    for (auto& lane : group->lanes) lane.close();
  }
}

void ThreadPool::shutdown() {
  std::lock_guard guard(shutdown_mutex_);
  if (shut_down_) return;
  shut_down_ = true;
  token_.cancel();
  // Queued work is dropped unrun, outside the queues' mutexes (dropping an item may run code).
  for (auto& [id, group] : groups_) {
    group->closed.store(true, std::memory_order_relaxed);
    for (auto& lane : group->lanes) {
      auto dropped = lane.close_and_take();
    }
  }
  for (auto& worker : workers_) {
    auto dropped = worker->shared->own.close_and_take();
  }
  for (auto& [id, group] : groups_) group->idle.notify_all();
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
    out.push_back(
        WorkerInfo{w->index, w->group_id,
                   static_cast<WorkerState>(w->shared->state.load(std::memory_order_relaxed)),
                   w->shared->completed.load(std::memory_order_relaxed)});
  }
  return out;
}

std::size_t ThreadPool::count_workers(std::uint32_t group_id, WorkerState state) const {
  std::size_t n = 0;
  for (const auto& w : workers_) {
    if (w->group_id == group_id &&
        static_cast<WorkerState>(w->shared->state.load(std::memory_order_relaxed)) == state) {
      ++n;
    }
  }
  return n;
}

}  // namespace oskel::runtime
