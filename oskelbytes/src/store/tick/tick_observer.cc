#include "oskel/bytes/store/tick/tick_observer.h"

#include <map>
#include <memory>
#include <utility>

#include "oskel/std/platform/thread.h"

namespace oskel::bytes {
namespace {

// The observers of the running stores, by their kernel; each entry goes with its kernel.
struct Observers {
  std::mutex mu;
  std::map<const Kernel*, std::unique_ptr<TickObserver>> by_kernel;
};

Observers& observers() {
  static Observers* o = new Observers();  // lives as long as any kernel may ask
  return *o;
}

}  // namespace

TickObserver& tick_observer_of(const Kernel& kernel) {
  Observers& o = observers();
  std::lock_guard lock(o.mu);
  std::unique_ptr<TickObserver>& observer = o.by_kernel[&kernel];
  if (!observer) observer = std::make_unique<TickObserver>();
  return *observer;
}

void drop_tick_observer(const Kernel& kernel) {
  std::unique_ptr<TickObserver> dropped;
  {
    Observers& o = observers();
    std::lock_guard lock(o.mu);
    auto it = o.by_kernel.find(&kernel);
    if (it == o.by_kernel.end()) return;
    dropped = std::move(it->second);
    o.by_kernel.erase(it);
  }
  // Joined outside the lock, so that other stores' writers are not held up.
}

TickObserver::~TickObserver() {
  {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return !pending_; });
    stopping_ = true;
  }
  handed_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void TickObserver::begin(std::function<void()> work) {
  {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return !pending_; });
    work_ = std::move(work);
    pending_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  handed_.notify_one();
}

void TickObserver::wait() {
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return !pending_; });
}

void TickObserver::run() {
  platform::set_current_thread_name("tick observe");
  std::unique_lock lock(mu_);
  for (;;) {
    handed_.wait(lock, [&] { return pending_ || stopping_; });
    if (!pending_) return;
    std::function<void()> work = std::move(work_);
    lock.unlock();
    work();
    // The work's captures are released before the writer hears it is done.
    work = nullptr;
    lock.lock();
    pending_ = false;
    done_.notify_all();
  }
}

}  // namespace oskel::bytes
