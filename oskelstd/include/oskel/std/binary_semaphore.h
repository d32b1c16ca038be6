#pragma once

// A semaphore of one permit, released by any thread, built on a mutex and a condition variable.
// The standard library's semaphore of this toolchain can lose a wake-up under contention (a
// release that finds the count already raised skips the notify while a concurrent acquire is
// about to sleep), which leaves a waiter blocked with the permit free; this one cannot.

#include <condition_variable>
#include <mutex>

namespace oskel {

class BinarySemaphore {
 public:
  explicit BinarySemaphore(bool available = true) : available_(available) {}
  BinarySemaphore(const BinarySemaphore&) = delete;
  BinarySemaphore& operator=(const BinarySemaphore&) = delete;

  // Waits until the permit is free and takes it.
  void acquire() {
    std::unique_lock lock(mu_);
    free_.wait(lock, [this] { return available_; });
    available_ = false;
  }
  // Takes the permit if it is free; never waits.
  bool try_acquire() {
    std::lock_guard lock(mu_);
    if (!available_) return false;
    available_ = false;
    return true;
  }
  // Gives the permit back (the caller holds it) and wakes one waiter.
  void release() {
    {
      std::lock_guard lock(mu_);
      available_ = true;
    }
    free_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable free_;
  bool available_;
};

}  // namespace oskel
