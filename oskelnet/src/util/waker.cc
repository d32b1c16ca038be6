#include "oskel/net/util/waker.h"

#include <boost/asio/use_awaitable.hpp>

namespace oskel::net {
namespace {

class NoopWaker final : public Waker {
 public:
  void wake() noexcept override {}
};

}  // namespace

const WakerRef& noop_waker() {
  static const WakerRef waker = std::make_shared<NoopWaker>();
  return waker;
}

ChannelWaker::ChannelWaker(const Executor& ex)
    : context_(&static_cast<asio::io_context&>(asio::query(ex, asio::execution::context))),
      channel_(ex, 1) {}

void ChannelWaker::wake() noexcept {
  // While a stopped runtime is destroyed, the channels abandon their waiting tasks first and the
  // tasks' frames are destroyed after; a frame's destruction may close a queue and wake a waiter
  // whose channel has already let go of it, which the channel would take for a live waiter. Once
  // the runtime has stopped nobody runs to see a wake-up anyway.
  if (context_->stopped()) return;
  channel_.try_send(boost::system::error_code{});
}

Task<std::shared_ptr<ChannelWaker>> make_channel_waker() {
  const Executor ex = co_await asio::this_coro::executor;
  co_return std::make_shared<ChannelWaker>(ex);
}

Task<void> wait_at_most(const std::shared_ptr<ChannelWaker>& waker, asio::steady_timer& timer,
                        std::chrono::steady_clock::duration limit) {
  const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  // A timer still to expire was armed by an earlier wait (its handler is pending); one that has
  // expired, or was never set, is due again.
  const bool armed = timer.expiry() > now;
  if (!armed || timer.expiry() > now + limit) {
    // Setting a timer that is still armed cancels its pending handler, which then does nothing.
    timer.expires_at(now + limit);
    // The waker may be gone by the time the timer's handler runs.
    timer.async_wait([weak = std::weak_ptr<ChannelWaker>(waker)](boost::system::error_code ec) {
      if (ec) return;
      if (std::shared_ptr<ChannelWaker> w = weak.lock()) w->wake();
    });
  }
  co_await waker->wait();
}

// The timer and whether it is armed; its handler holds it weakly, as the waiter may be gone by
// the time a cancelled wait's handler runs.
struct DeadlineWaiter::Timer {
  explicit Timer(const Executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  // Set by the waiter when it arms the timer, cleared by the handler when the timer fires.
  std::atomic<bool> armed{false};
  // When the armed timer fires: read and written by the waiter alone.
  SteadyTime armed_at{};
};

DeadlineWaiter::DeadlineWaiter(const Executor& ex)
    : waker_(std::make_shared<ChannelWaker>(ex)), timer_(std::make_shared<Timer>(ex)) {}

Task<bool> DeadlineWaiter::wait(std::optional<SteadyTime> deadline) {
  if (!deadline) {
    co_await waker_->wait();
    co_return true;
  }
  if (std::chrono::steady_clock::now() >= *deadline) co_return false;
  Timer& t = *timer_;
  // An armed timer later than this deadline (the time-out was shortened) is set again; one that
  // fires earlier stays, and the waiter checks the deadline again when it does.
  if (!t.armed.load(std::memory_order_acquire) || t.armed_at > *deadline) {
    t.armed_at = *deadline;
    t.armed.store(true, std::memory_order_release);
    t.timer.expires_at(*deadline);
    t.timer.async_wait([weak = std::weak_ptr<Timer>(timer_),
                        waker = std::weak_ptr<ChannelWaker>(waker_)](boost::system::error_code ec) {
      // A timer set again or destroyed cancels its earlier wait: that wait's handler ends here.
      if (ec) return;
      if (std::shared_ptr<Timer> timer = weak.lock()) {
        timer->armed.store(false, std::memory_order_release);
      }
      if (std::shared_ptr<ChannelWaker> w = waker.lock()) w->wake();
    });
  }
  co_await waker_->wait();
  co_return true;
}

Task<DeadlineWaiterLease> DeadlineWaiterLease::take(const std::shared_ptr<DeadlineWaiter>& kept) {
  if (kept->try_acquire()) co_return DeadlineWaiterLease(kept, true);
  const Executor ex = co_await asio::this_coro::executor;
  co_return DeadlineWaiterLease(std::make_shared<DeadlineWaiter>(ex), false);
}

}  // namespace oskel::net
