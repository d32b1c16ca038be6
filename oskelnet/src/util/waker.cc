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

Task<void> ChannelWaker::wait() { co_await channel_.async_receive(asio::use_awaitable); }

Task<std::shared_ptr<ChannelWaker>> make_channel_waker() {
  const Executor ex = co_await asio::this_coro::executor;
  co_return std::make_shared<ChannelWaker>(ex);
}

}  // namespace oskel::net
