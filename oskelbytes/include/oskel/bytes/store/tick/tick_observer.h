#pragma once

// The thread on which a store's tick writers have the trainer observe a commit's records while
// its blocks are made durable. One thread serves the store for its life, started by the first
// commit that hands it work: a thread started and joined for every commit costs more than the
// observing of a small one.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace oskel::bytes {

class TickObserver {
 public:
  TickObserver() = default;
  TickObserver(const TickObserver&) = delete;
  TickObserver& operator=(const TickObserver&) = delete;
  // Waits for the work handed over last, then joins the thread.
  ~TickObserver();

  // Runs `work` on the thread, after the work handed over before it.
  void begin(std::function<void()> work);
  // Returns once the work handed over last is done.
  void wait();

 private:
  void run();

  std::mutex mu_;
  // The thread waits for work (or the end), the writers for the work to be done.
  std::condition_variable handed_;
  std::condition_variable done_;
  std::function<void()> work_;
  bool pending_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

class Kernel;

// The observer of the store that `kernel` runs, made on first use; it lasts until
// `drop_tick_observer`, which the kernel's destructor calls.
TickObserver& tick_observer_of(const Kernel& kernel);
// Joins and drops the kernel's observer, if it has one.
void drop_tick_observer(const Kernel& kernel);

}  // namespace oskel::bytes
