/*
 * Runs a pool of worker threads that pull vertexes from a JobPile and also accept work items
 * submitted by requirement tags. The factory sizes three groups, gives each a tag set, installs an
 * idle hook and only then spawns the threads. From there an idle worker drives itself: the hook
 * asks the pile for a vertex its group's tags cover, and otherwise leaves its waker parked there.
 * Submitted items bypass the pile and go to the thread pool with the group descriptors. The tag
 * map is not changed after construction, so the hook and the pool read it without a lock.
 */
#include "oskel/queries/exec/managed_thread_pool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <utility>

#include "oskel/runtime/alloc.h"
#include "oskel/runtime/engine_metrics.h"
#include "oskel/std/panic.h"

namespace oskel::queries {

namespace {

// MANAGED_THREAD_POOL_THREADS in the query metric table.
constexpr std::size_t kManagedThreads = 0;

// Relaxed order is enough because no other data is published through this value; zero means the
// idle hook does not sleep.
std::atomic<std::uint64_t> g_scheduling_delay_ms{0};

constexpr std::string_view kLocalTag = "local";
constexpr std::string_view kV2Tag = "v2";

// Holding the shared pointer keeps the pool, and so its threads, alive for as long as a caller
// keeps this handle.
class Operations final : public ManagedWorkOperations {
 public:
  explicit Operations(std::shared_ptr<const ManagedThreadPool> pool) : pool_(std::move(pool)) {}
  Result<void> submit(const TextSet& requirements, runtime::WorkItem item) override {
    // The handle comes from a const method, but the factory creates the pool as a non-const
    // object, so casting the const away is well defined.
    return std::const_pointer_cast<ManagedThreadPool>(pool_)->submit(requirements, std::move(item));
  }
  std::vector<std::pair<TextSet, std::uint64_t>> idle_capacity() const override {
    return pool_->idle_capacity();
  }
  Result<void> submit(std::span<const std::string> required, runtime::WorkItem work) override {
    return std::const_pointer_cast<ManagedThreadPool>(pool_)->submit(required, std::move(work));
  }
  std::vector<runtime::CapacityGroup> capacity_groups() const override {
    return pool_->capacity_groups();
  }

 private:
  std::shared_ptr<const ManagedThreadPool> pool_;
};

// Calls `fn` with the texts of `texts` as views; a handful (what a work item names) stay on the
// stack.
template <class Texts, class Fn>
Result<void> with_selector(const Texts& texts, Fn&& fn) {
  // The views point into the caller's texts and, up to eight of them, into this stack frame, so
  // the callback must not keep the span after it returns.
  constexpr std::size_t kInline = 8;
  if (texts.size() <= kInline) {
    std::array<std::string_view, kInline> views;
    std::copy(texts.begin(), texts.end(), views.begin());
    return fn(std::span<const std::string_view>(views.data(), texts.size()));
  }
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  return fn(std::span<const std::string_view>(views));
}

// Saturates instead of wrapping: a plain cast would turn 4294967296 into a group of 0 threads.
std::uint32_t clamp_threads(std::uint64_t n) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// A job's allocations are counted on an account of its own while it runs on a worker, which is
// what the working-set check of its tasks compares with the limit.
template <class F>
Result<void> with_own_account(F&& body) {
  // Declared before the attachment so that it is destroyed after it; the thread never stays
  // attached to a dead account.
  runtime::ThreadAllocationAccount account;
  const runtime::AttachedAccount attached(account);
  return body();
}

runtime::WorkItem on_own_account(runtime::WorkItem item) {
  return [item = std::move(item)]() mutable { return with_own_account(item); };
}

}  // namespace

std::uint64_t managed_thread_total(std::optional<std::uint64_t> worker_threads,
                                   std::uint64_t physical_cores) {
  if (worker_threads) return *worker_threads;
  // × 1.875 is × 15 / 8, exact in integers: with cores = 8q + r it is 15q + 15r / 8. Beyond the
  // u64 range, the largest u64.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // For 12 cores, q is 1 and tail is 4 * 15 / 8 = 7, which gives 22, the floor of 22.5.
  const std::uint64_t q = physical_cores / 8;
  const std::uint64_t tail = physical_cores % 8 * 15 / 8;
  // The bound is rearranged so that the test itself cannot overflow; past it, q * 15 + tail fits.
  if (q > (kMax - tail) / 15) return kMax;
  return q * 15 + tail;
}

// The two class groups get their full size even when that exceeds the total. With 5 per class, a
// total of 22 leaves 12 for the third group, 10 leaves 0, and 8 still yields 5, 5 and 0.
ManagedGroupSizes managed_group_sizes(std::uint64_t per_class, std::uint64_t total) {
  // 2N may pass the u64 range: compare N with half the total instead.
  if (per_class > total / 2) return ManagedGroupSizes{per_class, per_class, 0};
  return ManagedGroupSizes{per_class, per_class, total - 2 * per_class};
}

void set_scheduling_delay_ms(std::uint64_t ms) noexcept {
  g_scheduling_delay_ms.store(ms, std::memory_order_relaxed);
}
std::uint64_t scheduling_delay_ms() noexcept {
  return g_scheduling_delay_ms.load(std::memory_order_relaxed);
}

Result<std::shared_ptr<ManagedThreadPool>> ManagedThreadPool::create(
    const ManagedThreadPoolOptions& options, JobPile pile, std::uint64_t physical_cores,
    VertexRunner runner) {
  const std::uint64_t n = pile.slots();
  // The idle hook takes the worker index modulo n, so a pile without slots has to be rejected
  // before the hook exists.
  if (n == 0) return fail(ManagedThreadPoolError::no_class_threads().to_error());
  const ManagedGroupSizes sizes =
      managed_group_sizes(n, managed_thread_total(options.worker_threads, physical_cores));

  const TextSet base{std::string(kLocalTag), std::string(kV2Tag)};
  auto tags = std::make_shared<std::map<std::uint64_t, TextSet>>();
  runtime::ThreadPoolBuilder builder;
  // Each class group has one thread per pile slot and alone carries its sched_class tag. The third
  // group has only the base tags, so it cannot take a vertex that names a class, while class
  // threads can also take vertexes that name none.
  for (std::uint64_t cls = 0; cls < 2; ++cls) {
    TextSet t = base;
    t.insert("sched_class_" + std::to_string(cls));
    const std::uint32_t id = builder.add_group(clamp_threads(n), options.deprioritize);
    (*tags)[id] = std::move(t);
  }
  const std::uint32_t rest = builder.add_group(clamp_threads(sizes.other), options.deprioritize);
  (*tags)[rest] = base;

  // The callback reads only the immutable tags map and the pile handle.
  builder.add_worker_idle_hook(
      [tags = std::shared_ptr<const std::map<std::uint64_t, TextSet>>(tags), pile, n,
       runner = std::move(runner), all = FileSet::all_files()](
          const runtime::IdleWorker& worker) -> std::optional<runtime::WorkItem> {
        auto it = tags->find(worker.group_id);
        if (it == tags->end()) panic("no entry found for key");
        if (const std::uint64_t delay = scheduling_delay_ms(); delay != 0) {
          // The sleep comes before the pile is asked, so no vertex is held by a thread that is
          // only waiting.
          std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        }
        // Starting at different slots spreads workers over the jobs: with n = 5, index 7 visits
        // slot 2 first. The pile registers the calling thread's id with the waker when nothing
        // fits, so this must run on the worker itself. This overload does not bind the vertex's
        // output, so the runner receives it unbound.
        auto item = pile.schedule(it->second, all, worker.index % n, *worker.waker);
        if (!item) return std::nullopt;
        return runtime::WorkItem([runner, work = std::move(*item)]() mutable -> Result<void> {
          if (!runner) return {};
          return with_own_account([&] { return runner(std::move(work)); });
        });
      });

  // The hook holds its own pile handle and the tags, not the pool, so workers can use it before
  // threads_ is assigned and no ownership cycle keeps the pool alive.
  std::shared_ptr<ManagedThreadPool> pool(new ManagedThreadPool(std::move(pile), std::move(tags)));
  pool->threads_ = runtime::ThreadPool::spawn(std::move(builder));
  runtime::QueryMetrics::get().cells[kManagedThreads].store(pool->threads_->worker_count());
  return pool;
}

ManagedThreadPool::~ManagedThreadPool() {
  // The pointer is still null if spawning threw after the pool object was made.
  if (threads_) threads_->shutdown();
}

std::unique_ptr<runtime::RunManagedWorkOperations> ManagedThreadPool::run() const {
  return std::make_unique<Operations>(shared_from_this());
}

ManagedThreadPool::ManagedThreadPool(JobPile pile,
                                     std::shared_ptr<const std::map<std::uint64_t, TextSet>> tags)
    : pile_(std::move(pile)), tags_(std::move(tags)) {
  // Built once here so that a submission can pass the descriptors without converting the tag sets
  // again.
  groups_.reserve(tags_->size());
  for (const auto& [id, t] : *tags_) {
    groups_.push_back(runtime::GroupDescriptor{static_cast<std::uint32_t>(id),
                                               std::vector<std::string>(t.begin(), t.end())});
  }
}

Result<void> ManagedThreadPool::submit(const TextSet& requirements, runtime::WorkItem item) {
  return with_selector(requirements, [&](std::span<const std::string_view> selector) {
    // Moving the item inside the callback is sound because with_selector calls it exactly once on
    // either path.
    return threads_->run(groups_, selector, on_own_account(std::move(item)));
  });
}

// A repeated requirement selects what it selects once: no set is needed.
Result<void> ManagedThreadPool::submit(std::span<const std::string> requirements,
                                       runtime::WorkItem item) {
  return with_selector(requirements, [&](std::span<const std::string_view> selector) {
    return threads_->run(groups_, selector, on_own_account(std::move(item)));
  });
}

// Groups without a waiting worker are left out. Workers change state while the groups are counted
// one after another, so the result is a hint, not a reservation.
std::vector<std::pair<TextSet, std::uint64_t>> ManagedThreadPool::idle_capacity() const {
  std::vector<std::pair<TextSet, std::uint64_t>> out;
  for (const auto& [id, t] : *tags_) {
    const std::size_t idle =
        threads_->count_workers(static_cast<std::uint32_t>(id), runtime::WorkerState::kWaiting);
    if (idle > 0) out.emplace_back(t, idle);
  }
  return out;
}

std::vector<runtime::CapacityGroup> ManagedThreadPool::capacity_groups() const {
  std::vector<runtime::CapacityGroup> out;
  std::vector<const TextSet*> sets;
  for (const auto& [id, t] : *tags_) {
    const std::size_t idle =
        threads_->count_workers(static_cast<std::uint32_t>(id), runtime::WorkerState::kWaiting);
    // sets and out grow together, so one index serves both. Groups with equal tags are merged into
    // one entry, and an entry with no idle worker stays in the list with 0.
    std::size_t i = 0;
    while (i < sets.size() && *sets[i] != t) ++i;
    if (i == sets.size()) {
      sets.push_back(&t);
      out.push_back(runtime::CapacityGroup{std::vector<std::string>(t.begin(), t.end()), 0});
    }
    out[i].idle += idle;
  }
  return out;
}

runtime::ManagedThreadMaps ManagedThreadPool::copy_thread_maps() const {
  runtime::ManagedThreadMaps maps;
  for (const auto& w : threads_->workers()) {
    maps.threads.push_back(runtime::ManagedThread{
        w.index, w.group_id, static_cast<std::uint8_t>(w.state), w.items_completed});
    auto it = tags_->find(w.group_id);
    if (it == tags_->end()) continue;  // the listing stops the program for a thread without tags
    maps.tags.emplace_back(w.index, std::vector<std::string>(it->second.begin(), it->second.end()));
  }
  return maps;
}

}  // namespace oskel::queries
