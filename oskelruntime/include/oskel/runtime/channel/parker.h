#pragma once

// Parking and waking threads and asynchronous tasks.
//
// A `Parker` belongs to one thread, which sleeps on it with a bounded wait; any thread may wake
// it. A wake-up that arrives while the owner is not asleep is kept, and makes the owner's next
// park return at once, so a waker never has to know whether the owner is asleep yet. Every park
// is bounded, and every waiter re-checks its condition afterwards: a lost wake-up only costs
// latency.
//
// A `Waker` is the wake-up handle of an asynchronous task: an identity and a function that
// reschedules the task. Two wakers with the same identity stand for the same task.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace oskel::runtime {

class Parker {
 public:
  Parker() = default;
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;

  // Sleeps until woken or until `timeout` passes; returns at once when a wake-up is pending
  // (consuming it). Must be called only by the owning thread.
  void park_timeout(std::chrono::nanoseconds timeout) noexcept;
  // Marks a wake-up pending and wakes the owner when it is asleep.
  void unpark() noexcept;

 private:
  static constexpr std::uint32_t kEmpty = 0;
  static constexpr std::uint32_t kNotified = 1;
  static constexpr std::uint32_t kParked = 2;
  std::atomic<std::uint32_t> state_{kEmpty};
};

// The calling thread's parker, created on first use.
const std::shared_ptr<Parker>& current_parker();

class Waker {
 public:
  Waker(const void* identity, std::function<void()> wake)
      : identity_(identity), wake_(std::move(wake)) {}
  const void* identity() const noexcept { return identity_; }
  void wake() const {
    if (wake_) wake_();
  }
  bool same_task(const Waker& other) const noexcept { return identity_ == other.identity_; }

 private:
  const void* identity_;
  std::function<void()> wake_;
};

// Queues of parked threads and task wakers, filled under the owner's mutex and woken after it
// has been released.
struct WakeList {
  std::vector<std::shared_ptr<Parker>> threads;
  std::vector<Waker> wakers;

  // Adds the parker unless it is queued already.
  static void add_once(std::vector<std::shared_ptr<Parker>>& queue,
                       const std::shared_ptr<Parker>& parker);
  // Adds the waker unless a waker of the same task is queued already.
  static void add_once(std::vector<Waker>& queue, const Waker& waker);

  bool empty() const noexcept { return threads.empty() && wakers.empty(); }
  // Wakes everything in the list and empties it.
  void wake_all();
};

// A result that may not be ready yet.
template <class T>
class Poll {
 public:
  static Poll pending() { return Poll(); }
  Poll(T value) : value_(std::move(value)) {}  // NOLINT: ready

  bool is_pending() const noexcept { return !value_.has_value(); }
  bool is_ready() const noexcept { return value_.has_value(); }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }

 private:
  Poll() = default;
  std::optional<T> value_;
};

}  // namespace oskel::runtime
