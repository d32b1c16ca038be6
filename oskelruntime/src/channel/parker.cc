/*
 * Blocks a thread until another wakes it or a timeout passes, and gathers the threads and tasks to
 * wake together. A wake-up sent before the thread parks is remembered in `state_`, but several
 * collapse into one.
 */
#include "oskel/runtime/channel/parker.h"

#include <algorithm>

#include "oskel/std/platform/wait.h"

namespace oskel::runtime {

void Parker::park_timeout(std::chrono::nanoseconds timeout) noexcept {
  std::uint32_t expected = kEmpty;
  if (!state_.compare_exchange_strong(expected, kParked, std::memory_order_acquire)) {
    // A wake-up was pending: consume it.
    state_.store(kEmpty, std::memory_order_release);
    return;
  }
  platform::wait_on_address(state_, kParked, timeout);
  // Clears the state after a wake-up and after a timeout alike, so callers must check their
  // condition again.
  state_.exchange(kEmpty, std::memory_order_acquire);
}

void Parker::unpark() noexcept {
  // Only a parked thread needs the wake call; otherwise the stored notification makes the next
  // park return at once.
  if (state_.exchange(kNotified, std::memory_order_release) == kParked) platform::wake_one(state_);
}

const std::shared_ptr<Parker>& current_parker() {
  thread_local const std::shared_ptr<Parker> parker = std::make_shared<Parker>();
  return parker;
}

void WakeList::add_once(std::vector<std::shared_ptr<Parker>>& queue,
                        const std::shared_ptr<Parker>& parker) {
  if (std::find(queue.begin(), queue.end(), parker) == queue.end()) queue.push_back(parker);
}

void WakeList::add_once(std::vector<Waker>& queue, const Waker& waker) {
  for (const Waker& w : queue) {
    if (w.same_task(waker)) return;
  }
  queue.push_back(waker);
}

void WakeList::wake_all() {
  for (const auto& t : threads) t->unpark();
  for (const auto& w : wakers) w.wake();
  threads.clear();
  wakers.clear();
}

}  // namespace oskel::runtime
