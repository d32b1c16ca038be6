#include "oskel/runtime/idle_workers.h"

#include <algorithm>
#include <array>

namespace oskel::runtime {

namespace {
// Sleepers are woken outside the mutex, this many at a time.
constexpr std::size_t kWakeChunk = 16;
}  // namespace

IdleWorkers::IdleWorkers(std::size_t workers) : slots_(workers) { sleepers_.reserve(workers); }

void IdleWorkers::notify(std::size_t n) noexcept {
  if (n == 0) return;
  // Pairs with the fence of `sleep`: either this sees the sleeper (or the searcher that has not
  // left yet), or the sleeper's last look sees the work.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_seq_cst) == 0) return;
  const std::size_t searching = searching_.load(std::memory_order_seq_cst);
  if (searching >= n) return;
  wake(n - searching);
}

void IdleWorkers::notify_worker(std::size_t worker) noexcept {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_seq_cst) == 0) return;
  {
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[worker];
    if (!slot.asleep) return;
    slot.asleep = false;
    sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), worker));
    sleeping_.fetch_sub(1, std::memory_order_seq_cst);
    searching_.fetch_add(1, std::memory_order_seq_cst);
  }
  slots_[worker].parker.unpark();
}

void IdleWorkers::notify_all() noexcept { wake(slots_.size()); }

void IdleWorkers::wake(std::size_t n) noexcept {
  while (n > 0) {
    std::array<std::uint32_t, kWakeChunk> chosen;
    std::size_t count = 0;
    {
      std::lock_guard lock(mutex_);
      count = std::min({n, sleepers_.size(), kWakeChunk});
      for (std::size_t i = 0; i < count; ++i) {
        chosen[i] = sleepers_.back();
        sleepers_.pop_back();
        slots_[chosen[i]].asleep = false;
      }
      // Counted as searching before they wake, so that the next producers leave the work to
      // them instead of waking more.
      searching_.fetch_add(count, std::memory_order_seq_cst);
      sleeping_.fetch_sub(count, std::memory_order_seq_cst);
    }
    for (std::size_t i = 0; i < count; ++i) slots_[chosen[i]].parker.unpark();
    if (count < kWakeChunk) return;
    n -= count;
  }
}

void IdleWorkers::enter_sleep(std::size_t worker) noexcept {
  std::lock_guard lock(mutex_);
  slots_[worker].asleep = true;
  sleepers_.push_back(static_cast<std::uint32_t>(worker));
  // The sleeper is counted before the searcher leaves: a producer that sees the searcher gone
  // also sees the sleeper.
  sleeping_.fetch_add(1, std::memory_order_seq_cst);
  searching_.fetch_sub(1, std::memory_order_seq_cst);
}

void IdleWorkers::leave_sleep(std::size_t worker) noexcept {
  std::lock_guard lock(mutex_);
  Slot& slot = slots_[worker];
  // A worker woken by a producer was taken off the sleepers (and counted as searching) already.
  if (!slot.asleep) return;
  slot.asleep = false;
  sleepers_.erase(
      std::find(sleepers_.begin(), sleepers_.end(), static_cast<std::uint32_t>(worker)));
  sleeping_.fetch_sub(1, std::memory_order_seq_cst);
  searching_.fetch_add(1, std::memory_order_seq_cst);
}

}  // namespace oskel::runtime
