/*
 * Passes messages between callers and a connection's worker through two queues, each closed when
 * the last copy of its send or receive object goes. A send queues its message together with a
 * one-shot acknowledgement and then waits for the answer, so success is reported by whoever took
 * the entry, not by the queueing. The forms with a deadline try the queue once before they take
 * the shared waiter, and return an empty optional when time runs out. `make_connection` wraps both
 * ends in callbacks, and a gate holds a coroutine back until it is opened.
 */
#include "oskel/net/transport/websockets/transport_connection.h"

#include <chrono>

#include <boost/asio/steady_timer.hpp>

namespace oskel::net {

// Sets the flag and takes the stored waker under one lock, so a waiter either sees the gate open
// or has its waker found here. The wake itself comes after the lock is released, so the woken side
// does not meet a held mutex.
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
      // Checked again under the lock: an `open` that ran since the first check found no waker to
      // call, and waiting now would miss it.
      if (is_open()) co_return;
      // There is one slot, so one coroutine at a time may wait: a second would replace the first
      // one's waker.
      waiter_ = waker;
    }
    co_await waker->wait();
  }
}

// The last copy of a send or receive object closes its queue. Each keeps the waiter its bounded
// operations wait with.
struct TransportSend::State {
  State(std::shared_ptr<OutgoingQueue> q, const Executor& ex)
      : queue(std::move(q)), waiter(std::make_shared<DeadlineWaiter>(ex)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { queue->close(); }
  std::shared_ptr<OutgoingQueue> queue;
  std::shared_ptr<DeadlineWaiter> waiter;
};

struct TransportReceive::State {
  State(std::shared_ptr<IncomingQueue> q, const Executor& ex)
      : queue(std::move(q)), waiter(std::make_shared<DeadlineWaiter>(ex)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { queue->close(); }
  std::shared_ptr<IncomingQueue> queue;
  std::shared_ptr<DeadlineWaiter> waiter;
};

TransportSend::TransportSend(std::shared_ptr<OutgoingQueue> queue, const Executor& ex)
    : state_(std::make_shared<State>(std::move(queue), ex)) {}

TransportReceive::TransportReceive(std::shared_ptr<IncomingQueue> queue, const Executor& ex)
    : state_(std::make_shared<State>(std::move(queue), ex)) {}

namespace {

// Waits twice, first for room in the queue and then for the answer. It holds the queue but not the
// `State`, so a pending `send` does not keep the queue open once the last send object is gone.
Task<Result<void>> send_through(std::shared_ptr<OutgoingQueue> queue, Message message) {
  auto [ack, answer] = make_oneshot<Result<void>>();
  // A named entry: GCC 12 destroys a braced temporary passed to a coroutine twice.
  OutgoingEntry entry{std::move(message), std::move(ack)};
  const bool pushed = co_await push_waiting(*queue, std::move(entry));
  if (!pushed) co_return fail(net_error(NetError::Kind::ConnectionClosed));
  std::optional<Result<void>> r = co_await answer.receive();
  // An empty answer means the acknowledgement was destroyed unused, as happens to entries still
  // queued when the connection ends.
  if (!r) co_return fail(net_error(NetError::Kind::ConnectionClosed));
  co_return std::move(*r);
}

Task<Result<Message>> receive_from(std::shared_ptr<IncomingQueue> queue) {
  std::optional<IncomingEntry> entry = co_await pop_waiting(*queue);
  if (!entry) co_return fail(net_error(NetError::Kind::ConnectionClosed));
  co_return std::move(*entry);
}

// Queues `message` and waits for its answer, both until `deadline` at most. The state is held by
// the operation, so its queue stays open while it runs.
template <class State>
Task<std::optional<Result<void>>> send_through_until(std::shared_ptr<State> state, Message message,
                                                     std::optional<SteadyTime> deadline) {
  auto [ack, answer] = make_oneshot<Result<void>>();
  OutgoingQueue& queue = *state->queue;
  // The no-op waker suits a single try: if there is room, no waiter is needed yet. A full queue
  // hands the entry back in `first.entry`, so the message is not lost.
  auto first = queue.push(OutgoingEntry{std::move(message), std::move(ack)}, noop_waker());
  std::optional<DeadlineWaiterLease> lease;
  if (first.outcome == OutgoingQueue::PushOutcome::kFull) {
    lease.emplace(co_await DeadlineWaiterLease::take(state->waiter));
    const WakerRef ref = (*lease)->waker();
    std::optional<OutgoingEntry> pending = std::move(first.entry);
    for (;;) {
      // Pushed again before the first wait, because room made while the lease was being taken was
      // announced to nobody. This try leaves a real waker behind.
      auto r = queue.push(std::move(*pending), ref);
      if (r.outcome != OutgoingQueue::PushOutcome::kFull) {
        first.outcome = r.outcome;
        break;
      }
      pending = std::move(r.entry);
      // On a timeout here the message was never queued and is dropped with `pending`, so it will
      // not be written.
      if (!co_await (*lease)->wait(deadline)) co_return std::nullopt;
    }
  }
  if (first.outcome == OutgoingQueue::PushOutcome::kClosed) {
    co_return Result<void>(fail(net_error(NetError::Kind::ConnectionClosed)));
  }
  // A send that met a full queue keeps its lease for the answer; one that found room at once takes
  // its lease here.
  if (!lease) lease.emplace(co_await DeadlineWaiterLease::take(state->waiter));
  const WakerRef ref = (*lease)->waker();
  for (;;) {
    // The outer optional is empty while no answer has come, the inner one when the acknowledgement
    // was dropped; inside is the result of the write.
    if (std::optional<std::optional<Result<void>>> r = answer.poll(ref)) {
      if (!*r) co_return Result<void>(fail(net_error(NetError::Kind::ConnectionClosed)));
      co_return std::move(**r);
    }
    // The entry is already queued here, so a timeout does not mean unsent: the message may still
    // be written after the caller has been told that time ran out.
    if (!co_await (*lease)->wait(deadline)) co_return std::nullopt;
  }
}

template <class State>
Task<std::optional<Result<Message>>> receive_from_until(std::shared_ptr<State> state,
                                                        std::optional<SteadyTime> deadline) {
  IncomingQueue& queue = *state->queue;
  auto first = queue.pop(noop_waker());
  if (first.outcome == IncomingQueue::PopOutcome::kItem) co_return std::move(*first.item);
  if (first.outcome == IncomingQueue::PopOutcome::kClosed) {
    co_return Result<Message>(fail(net_error(NetError::Kind::ConnectionClosed)));
  }
  DeadlineWaiterLease lease = co_await DeadlineWaiterLease::take(state->waiter);
  const WakerRef ref = lease->waker();
  for (;;) {
    // Popped again with the real waker, since an entry that arrived while the lease was being
    // taken woke nobody.
    auto r = queue.pop(ref);
    if (r.outcome == IncomingQueue::PopOutcome::kItem) co_return std::move(*r.item);
    if (r.outcome == IncomingQueue::PopOutcome::kClosed) {
      co_return Result<Message>(fail(net_error(NetError::Kind::ConnectionClosed)));
    }
    if (!co_await lease->wait(deadline)) co_return std::nullopt;
  }
}

}  // namespace

Task<Result<void>> TransportSend::send(Message message) const {
  // Not a coroutine itself: the queue pointer is copied into the task at the call, so the task
  // does not refer to this object.
  return send_through(state_->queue, std::move(message));
}

Task<std::optional<Result<void>>> TransportSend::send_until(
    Message message, std::optional<SteadyTime> deadline) const {
  // Passes the whole state, which keeps the queue open until the operation ends.
  return send_through_until(state_, std::move(message), deadline);
}

Task<Result<Message>> TransportReceive::receive() const { return receive_from(state_->queue); }

Task<std::optional<Result<Message>>> TransportReceive::receive_until(
    std::optional<SteadyTime> deadline) const {
  return receive_from_until(state_, deadline);
}

Connection make_connection(TransportConnection transport, Timeout timeout) {
  ConnectionSender sender{[send = transport.send](Message m) { return send.send(std::move(m)); },
                          timeout,
                          [send = transport.send](Message m, std::optional<SteadyTime> deadline) {
                            return send.send_until(std::move(m), deadline);
                          }};
  std::function<void()> end_handshake;
  // Without a gate the callback stays empty.
  if (transport.gate) end_handshake = [gate = transport.gate] { gate->open(); };
  ConnectionReceiver receiver{[receive = transport.receive] { return receive.receive(); }, timeout,
                              std::move(end_handshake),
                              [receive = transport.receive](std::optional<SteadyTime> deadline) {
                                return receive.receive_until(deadline);
                              }};
  Connection connection(std::move(sender), std::move(receiver));
  connection.set_executor(std::move(transport.executor));
  return connection;
}

// Sends a Ping after each idle second and waits for its answer before timing the next, so at most
// one of its Pings is outstanding. If an answer takes 0.2 s, the next Ping comes no sooner than
// 1.2 s after the last.
Task<Result<void>> run_auto_ping(std::shared_ptr<OutgoingQueue> queue) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    if (queue->len() > 0) continue;
    auto [ack, answer] = make_oneshot<Result<void>>();
    auto pushed = queue->push(OutgoingEntry{Message::ping(), std::move(ack)}, noop_waker());
    // A closed queue is the normal end of this task; a full one only skips this round.
    if (pushed.outcome == OutgoingQueue::PushOutcome::kClosed) co_return Result<void>{};
    if (pushed.outcome == OutgoingQueue::PushOutcome::kFull) continue;
    (void)co_await answer.receive();
  }
}

}  // namespace oskel::net
