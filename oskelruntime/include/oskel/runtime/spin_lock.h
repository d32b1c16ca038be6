#pragma once

// A lock for short critical sections that many threads reach at the same moment: it spins a
// little, then yields the processor, and never sleeps in the kernel. Where hold times are a few
// microseconds at most, a sleeping mutex turns every meeting of two threads into a wait for the
// scheduler to wake the loser, which on a virtual machine costs far more than the section itself.
// Meets the Lockable requirements (`std::lock_guard`, `std::unique_lock`).

#include <atomic>

#include "oskel/std/platform/wait.h"

namespace oskel::runtime {

class SpinLock {
 public:
  void lock() noexcept {
    int spins = 0;
    while (locked_.exchange(true, std::memory_order_acquire)) {
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins < 64) {
          relax();
        } else {
          platform::yield_thread();
        }
      }
    }
  }
  bool try_lock() noexcept {
    return !locked_.load(std::memory_order_relaxed) &&
           !locked_.exchange(true, std::memory_order_acquire);
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

  // A pause for a spinning thread (lets a sibling hardware thread run).
  static void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

 private:
  std::atomic<bool> locked_{false};
};

}  // namespace oskel::runtime
