#pragma once

// The idle workers of a set of threads that share work, and the one rule for waking them.
//
// A worker is running (it has work), searching (awake, looking for work) or sleeping. Producers
// publish work first and then call `notify`; the rule is:
//   - new work wakes at most one sleeper per unit, and none while enough workers are searching
//     already: `notify(n)` wakes min(n - searching, sleeping) sleepers (none when that is <= 0);
//   - a woken worker counts as searching until it finds work; the last searcher to find work
//     wakes the next sleeper when more work remains, so a burst spreads one wake-up at a time
//     and nothing is left queued while a worker sleeps.
// A worker that leaves searching to sleep registers first and looks for work once more after
// registering; a producer that publishes before the registration is seen by that last look, a
// producer that publishes after it sees the sleeper. Either way no wake-up is lost. Sleep is
// still bounded by a timeout, so a broken caller costs latency, never progress.
//
// Producers pay one fence and two loads when nobody needs waking; the mutex is taken only to move
// a worker between sleeping and searching.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "oskel/runtime/channel/parker.h"

namespace oskel::runtime {

class IdleWorkers {
 public:
  // A set of `workers` workers, numbered 0 … workers-1; every one starts as running.
  explicit IdleWorkers(std::size_t workers);
  IdleWorkers(const IdleWorkers&) = delete;
  IdleWorkers& operator=(const IdleWorkers&) = delete;

  // --- Producers, after the new work is visible to the workers.

  // `n` units of work were published for any worker of the set.
  void notify(std::size_t n = 1) noexcept;
  // Work was published that only `worker` may take: wakes it when it sleeps.
  void notify_worker(std::size_t worker) noexcept;
  // Wakes every sleeper (closing, shutdown).
  void notify_all() noexcept;

  // --- Workers (each call names the calling worker's own number where it takes one).

  // The worker found no work and starts looking for it.
  void start_searching() noexcept { searching_.fetch_add(1, std::memory_order_seq_cst); }

  // The searching worker found work. When it was the last searcher and `work_remains()` (asked
  // after it has left the searchers) says more is queued, the next sleeper is woken.
  template <class WorkRemains>
  void found_work(WorkRemains&& work_remains) {
    if (searching_.fetch_sub(1, std::memory_order_seq_cst) == 1 && work_remains()) notify(1);
  }

  // The searching worker sleeps until notified or until `timeout` has passed, unless
  // `has_work()`, asked once more after it has registered as a sleeper, says there is work. It
  // returns as a searcher in every case.
  template <class HasWork>
  void sleep(std::size_t worker, HasWork&& has_work, std::chrono::nanoseconds timeout) {
    enter_sleep(worker);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!has_work()) slots_[worker].parker.park_timeout(timeout);
    leave_sleep(worker);
  }

  // Whether a searching worker should spend time looking for work rather than go to sleep at
  // once: while one or two search, or while the searchers are fewer than half the busy workers.
  // More searchers than that find no more work; they only make the queues' cache lines bounce
  // between them and the producers. (A worker that goes to sleep still looks once more after
  // registering, and the remaining searchers wake the next sleeper when they find work, so
  // nothing is left queued.)
  bool should_spin() const noexcept {
    const std::size_t searching = searching_.load(std::memory_order_relaxed);
    if (searching <= 2) return true;
    const std::size_t idle = searching + sleeping_.load(std::memory_order_relaxed);
    const std::size_t busy = slots_.size() > idle ? slots_.size() - idle : 0;
    return searching * 2 <= busy;
  }

  // Observers (tests, diagnostics).
  std::size_t searching() const noexcept { return searching_.load(std::memory_order_relaxed); }
  std::size_t sleeping() const noexcept { return sleeping_.load(std::memory_order_relaxed); }
  std::size_t size() const noexcept { return slots_.size(); }

 private:
  struct alignas(64) Slot {
    Parker parker;
    bool asleep = false;  // under mutex_
  };

  void enter_sleep(std::size_t worker) noexcept;
  void leave_sleep(std::size_t worker) noexcept;
  // Pops up to `n` sleepers, counts them as searching (under mutex_) and wakes them.
  void wake(std::size_t n) noexcept;

  std::vector<Slot> slots_;
  // Apart: `searching_` changes whenever a worker runs out of work, `sleeping_` seldom, and
  // producers read `sleeping_` first.
  alignas(64) std::atomic<std::size_t> searching_{0};
  alignas(64) std::atomic<std::size_t> sleeping_{0};
  alignas(64) std::mutex mutex_;
  std::vector<std::uint32_t> sleepers_;  // a stack: the most recent sleeper is woken first
};

}  // namespace oskel::runtime
