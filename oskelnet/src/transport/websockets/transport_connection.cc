#include "oskel/net/transport/websockets/transport_connection.h"

#include <chrono>

#include <boost/asio/steady_timer.hpp>

namespace oskel::net {

void HandshakeGate::open() {
  WeakWakerRef waiter;
  {
    std::lock_guard lock(mu_);
    open_.store(true, std::memory_order_release);
    waiter = std::move(waiter_);
  }
  wake(waiter);
}

Task<void> HandshakeGate::wait_open() {
  if (is_open()) co_return;
  std::shared_ptr<ChannelWaker> waker = co_await make_channel_waker();
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (is_open()) co_return;
      waiter_ = waker;
    }
    co_await waker->wait();
  }
}

// The last copy of a send or receive object closes its queue.
struct TransportSend::State {
  explicit State(std::shared_ptr<OutgoingQueue> q) : queue(std::move(q)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { queue->close(); }
  std::shared_ptr<OutgoingQueue> queue;
};

struct TransportReceive::State {
  explicit State(std::shared_ptr<IncomingQueue> q) : queue(std::move(q)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { queue->close(); }
  std::shared_ptr<IncomingQueue> queue;
};

TransportSend::TransportSend(std::shared_ptr<OutgoingQueue> queue)
    : state_(std::make_shared<State>(std::move(queue))) {}

TransportReceive::TransportReceive(std::shared_ptr<IncomingQueue> queue)
    : state_(std::make_shared<State>(std::move(queue))) {}

namespace {

Task<Result<void>> send_through(std::shared_ptr<OutgoingQueue> queue, Message message) {
  auto [ack, answer] = make_oneshot<Result<void>>();
  // A named entry: GCC 12 destroys a braced temporary passed to a coroutine twice.
  OutgoingEntry entry{std::move(message), std::move(ack)};
  const bool pushed = co_await push_waiting(*queue, std::move(entry));
  if (!pushed) co_return fail(net_error(NetError::Kind::ConnectionClosed));
  std::optional<Result<void>> r = co_await answer.receive();
  if (!r) co_return fail(net_error(NetError::Kind::ConnectionClosed));
  co_return std::move(*r);
}

Task<Result<Message>> receive_from(std::shared_ptr<IncomingQueue> queue) {
  std::optional<IncomingEntry> entry = co_await pop_waiting(*queue);
  if (!entry) co_return fail(net_error(NetError::Kind::ConnectionClosed));
  co_return std::move(*entry);
}

}  // namespace

Task<Result<void>> TransportSend::send(Message message) const {
  return send_through(state_->queue, std::move(message));
}

Task<Result<Message>> TransportReceive::receive() const { return receive_from(state_->queue); }

Connection make_connection(TransportConnection transport, Timeout timeout) {
  ConnectionSender sender{
      [send = std::move(transport.send)](Message m) { return send.send(std::move(m)); }, timeout};
  std::function<void()> end_handshake;
  if (transport.gate) end_handshake = [gate = transport.gate] { gate->open(); };
  ConnectionReceiver receiver{
      [receive = std::move(transport.receive)] { return receive.receive(); }, timeout,
      std::move(end_handshake)};
  return Connection(std::move(sender), std::move(receiver));
}

Task<Result<void>> run_auto_ping(std::shared_ptr<OutgoingQueue> queue) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    if (queue->len() > 0) continue;
    auto [ack, answer] = make_oneshot<Result<void>>();
    auto pushed = queue->push(OutgoingEntry{Message::ping(), std::move(ack)}, noop_waker());
    if (pushed.outcome == OutgoingQueue::PushOutcome::kClosed) co_return Result<void>{};
    if (pushed.outcome == OutgoingQueue::PushOutcome::kFull) continue;
    (void)co_await answer.receive();
  }
}

}  // namespace oskel::net
