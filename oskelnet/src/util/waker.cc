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

Task<void> ChannelWaker::wait() { co_await channel_.async_receive(asio::use_awaitable); }

Task<std::shared_ptr<ChannelWaker>> make_channel_waker() {
  const Executor ex = co_await asio::this_coro::executor;
  co_return std::make_shared<ChannelWaker>(ex);
}

Task<void> wait_at_most(const std::shared_ptr<ChannelWaker>& waker, asio::steady_timer& timer,
                        std::chrono::steady_clock::duration limit) {
  timer.expires_after(limit);
  // The waker may be gone by the time the timer's handler runs (a cancelled one runs later).
  timer.async_wait([weak = std::weak_ptr<ChannelWaker>(waker)](boost::system::error_code ec) {
    if (ec) return;
    if (std::shared_ptr<ChannelWaker> w = weak.lock()) w->wake();
  });
  co_await waker->wait();
  timer.cancel();
}

}  // namespace oskel::net
