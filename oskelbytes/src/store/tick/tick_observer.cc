#include "oskel/bytes/store/tick/tick_observer.h"

#include <utility>

#include "oskel/bytes/store/kernel/per_kernel.h"
#include "oskel/std/platform/thread.h"

namespace oskel::bytes {
namespace {

PerKernel<TickObserver>& observers() {
  static auto* o = new PerKernel<TickObserver>();  // lives as long as any kernel may ask
  return *o;
}

}  // namespace

TickObserver& tick_observer_of(const Kernel& kernel) { return observers().of(kernel); }

// Joined outside the registry's lock, so that other stores' writers are not held up.
void drop_tick_observer(const Kernel& kernel) { observers().drop(kernel); }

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
