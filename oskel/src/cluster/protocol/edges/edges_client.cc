#include "oskel/oskel/cluster/protocol/edges/edges_client.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "oskel/net/client/open_connection.h"
#include "oskel/net/errors.h"
#include "oskel/net/events.h"
#include "oskel/net/util/spawn_awaited.h"
#include "oskel/net/util/waker.h"
#include "oskel/oskel/cluster/cluster_error.h"
#include "oskel/runtime/engine_metrics.h"
#include "oskel/value/json/dataframe.h"

namespace oskel::cluster::edges {

namespace {

namespace asio = boost::asio;
using net::Message;
using net::Task;
using runtime::EngineMetric;
using runtime::EngineMetrics;

constexpr std::chrono::microseconds kStopCheck{11'037};
constexpr std::chrono::milliseconds kDispatchIdle{1};
// The most room an edge keeps from one payload for its next: an edge that waits for rows holds
// it all the while, so the room of a rare payload of many megabytes is let go of instead.
constexpr std::size_t kKeptPayloadRoom = 8 << 20;
// No deadline: an edge may wait for its consumer as long as the query runs.
constexpr net::Timeout kNoTimeout{~std::uint64_t{0}, 0};

Error network_failure(Error cause) {
  return ClusterError::network_cancel(std::move(cause)).to_error();
}

// What reaches a connection task, in arrival order.
struct Event {
  struct Commands {
    std::vector<OutgoingEdgeCommand> list;
  };
  struct Received {
    Result<Message> message;
  };
  struct Collected {
    EdgeKey key;
    EdgeBatch batch;
    std::optional<queries::PortReceiver> receiver;
  };
  std::variant<Commands, Received, Collected> value;
};

// The unbounded queue of one connection task (its only consumer).
class Inbox {
 public:
  // Takes `e` only when the queue is open.
  bool push(Event&& e) {
    std::shared_ptr<net::ChannelWaker> w;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      events_.push_back(std::move(e));
      w = waker_;
    }
    if (w) w->wake();
    return true;
  }
  Task<std::optional<Event>> pop() {
    bool has_waker = false;
    {
      std::lock_guard lock(mu_);
      has_waker = waker_ != nullptr;
    }
    if (!has_waker) {
      std::shared_ptr<net::ChannelWaker> made = co_await net::make_channel_waker();
      std::lock_guard lock(mu_);
      if (!waker_) waker_ = std::move(made);
    }
    for (;;) {
      std::shared_ptr<net::ChannelWaker> w;
      {
        std::lock_guard lock(mu_);
        if (!events_.empty()) {
          Event e = std::move(events_.front());
          events_.pop_front();
          co_return std::optional<Event>(std::move(e));
        }
        if (closed_) co_return std::nullopt;
        w = waker_;
      }
      co_await w->wait();
    }
  }
  // Refuses later pushes and hands back what was queued.
  std::deque<Event> close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    return std::exchange(events_, {});
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Event> events_;
  bool closed_ = false;
  std::shared_ptr<net::ChannelWaker> waker_;
};

void fail_commands(std::vector<OutgoingEdgeCommand>& list, const Error& error) {
  for (OutgoingEdgeCommand& c : list) (void)c.task.fail(error);
}

void fail_queued(std::deque<Event> events, const Error& error) {
  for (Event& e : events) {
    if (auto* c = std::get_if<Event::Commands>(&e.value)) fail_commands(c->list, error);
  }
}

// Rows are encoded straight into the payload: no string per row, no copy into the payload.
void add_row(EdgeBatch& b, const queries::PortRow& row, std::uint64_t columns) {
  ++b.count;
  if (columns == 0) return;
  if (b.payload.empty()) b.payload.assign(b.header, '\0');
  value::dataframe_write_row(row, b.payload);
  b.bytes = b.payload.size() - b.header;
}

// Adds the rows already queued, without waiting, while the batch is below its limits. A batch
// that reached a limit looks once more: an end already there makes it the edge's last payload
// (a partial result's one row and its end travel together), and a row found instead is carried
// into the next batch, so that no payload holds more than the limits allow.
EdgeBatch take_queued(queries::PortReceiver& receiver, std::uint64_t columns,
                      std::uint64_t row_limit, std::uint64_t byte_limit, EdgeBatch batch) {
  while (!batch.done && !batch.carry) {
    const bool full = batch.count >= row_limit || batch.bytes >= byte_limit;
    auto next = receiver.try_poll_next();
    if (!next) {
      batch.outcome = EdgeBatch::Outcome::Failed;
      batch.payload.clear();
      batch.error.emplace(std::move(next).error());
      return batch;
    }
    if (next->is_pending()) break;
    auto& row = next->value();
    if (!row) {
      batch.done = true;
      break;
    }
    if (full) {
      batch.carry.emplace(std::move(*row));
      break;
    }
    add_row(batch, *row, columns);
  }
  return batch;
}

// While an edge's payload is in flight (the backpressure state) its next batch is already being
// collected and encoded, so that the readiness event finds the next payload ready to go: the
// collection overlaps the payload's trip and its decoding on the other node instead of following
// them. The batch is held, never sent, until the readiness event comes (one payload in flight);
// rows queued meanwhile join it then, up to the edge's limits.
struct OutgoingEdgeState {
  runtime::RuntimeExecutionContext task;
  std::optional<queries::PortSender> revoked;
  runtime::CancellationToken stop;
  std::uint64_t columns = 0;
  std::uint64_t row_limit = 1000;
  // A batch collection is running.
  bool active = false;
  // A payload was sent and its readiness event has not come yet.
  bool waiting_ready = false;
  // The readiness event came while the next batch was still being collected: send it at once.
  bool ready_seen = false;
  // The next batch, collected while waiting for the readiness event.
  std::optional<Event::Collected> ahead;
};

Task<void> collect(std::shared_ptr<Inbox> inbox, EdgeKey key, queries::PortReceiver receiver,
                   std::uint64_t columns, std::uint64_t row_limit, runtime::CancellationToken stop,
                   std::optional<queries::PortRow> carry, std::string room) {
  // The carried row stays in this frame: only a pointer goes into the awaited call.
  EdgeBatch batch = co_await collect_outgoing_batch(receiver, columns, row_limit, kBatchByteLimit,
                                                    stop, edge_header_size(key.segment),
                                                    carry ? &*carry : nullptr, std::move(room));
  Event e{Event::Collected{key, std::move(batch), std::move(receiver)}};
  (void)inbox->push(std::move(e));
}

Task<void> read_events(std::shared_ptr<Inbox> inbox, net::ConnectionReceiver receiver) {
  for (;;) {
    Result<Message> m = co_await net::receive_on(receiver);
    const bool failed = !m;
    Event e{Event::Received{std::move(m)}};
    if (!inbox->push(std::move(e)) || failed) co_return;
  }
}

class ClientConnection {
 public:
  ClientConnection(std::shared_ptr<Inbox> inbox, net::ConnectionSender sender, net::Executor ex)
      : inbox_(std::move(inbox)), sender_(std::move(sender)), ex_(std::move(ex)) {}

  // Handles one event; an error ends the connection.
  Task<Result<void>> handle(Event event) {
    if (auto* c = std::get_if<Event::Commands>(&event.value)) {
      for (OutgoingEdgeCommand& command : c->list) handle_command(std::move(command));
      co_return Result<void>{};
    }
    if (auto* r = std::get_if<Event::Received>(&event.value)) {
      if (!r->message) co_return fail(std::move(r->message).error());
      if (r->message->kind != Message::Kind::kBinary) {
        co_return fail(net::net_error(net::NetError::Kind::UnexpectedText));
      }
      Result<EdgeKey> key = parse_ready_event(r->message->bytes());
      if (!key) co_return fail(std::move(key).error());
      co_return co_await on_ready(*key);
    }
    auto& collected = std::get<Event::Collected>(event.value);
    co_return co_await on_collected(collected);
  }

  void fail_all(const Error& error) {
    for (auto& [key, edge] : edges_) {
      edge.stop.cancel();
      (void)edge.task.fail(error);
    }
    edges_.clear();
  }

 private:
  void start(const EdgeKey& key, OutgoingEdgeState& edge, queries::PortReceiver receiver,
             std::optional<queries::PortRow> carry = std::nullopt, std::string room = {}) {
    edge.active = true;
    // On a strand of its own: the collection touches only its receiver, its stop token and the
    // inbox, and a readiness event or a command that comes while it encodes need not wait for it.
    asio::co_spawn(net::new_strand(ex_),
                   collect(inbox_, key, std::move(receiver), edge.columns, edge.row_limit,
                           edge.stop, std::move(carry), std::move(room)),
                   asio::detached);
  }

  void sweep() {
    boost::unordered::erase_if(edges_, [](auto& entry) {
      return !entry.second.active && entry.second.task.check_canceled().has_value();
    });
  }

  void handle_command(OutgoingEdgeCommand command) {
    runtime::OwnerHandle label = command.task.add_owner(std::string(kRemoteNodeConnectionLabel));
    if (++handled_ % kCommandSweepEvery == 0) sweep();
    auto it = edges_.find(command.key);
    const bool begin = command.kind == OutgoingEdgeCommand::Kind::Begin;
    if (it == edges_.end()) {
      OutgoingEdgeState state{command.task,      std::nullopt, runtime::CancellationToken(),
                              command.columns,   command.row_limit,
                              false,             false,        false,
                              std::nullopt};
      if (begin) {
        auto [pos, inserted] = edges_.emplace(command.key, std::move(state));
        start(command.key, pos->second, std::move(*command.receiver));
      } else {
        state.revoked = std::move(command.revoked);
        state.stop.cancel();
        edges_.emplace(command.key, std::move(state));
      }
      return;
    }
    OutgoingEdgeState& edge = it->second;
    if (edge.task->task_id() != command.task->task_id()) {
      (void)command.task.fail(ClusterError::edge_of_another_task().to_error());
      return;
    }
    if (begin) {
      if (!edge.revoked) {
        (void)command.task.fail(ClusterError::begin_twice().to_error());
        return;
      }
      // A revoke came first: the collection sees the set stop flag and ends as revoked.
      edge.columns = command.columns;
      edge.row_limit = command.row_limit;
      start(command.key, edge, std::move(*command.receiver));
      return;
    }
    if (edge.waiting_ready) {
      std::string port;
      append_u128(port, command.key.port_id);
      net::emit_event(net::EventLevel::kWarn, kEdgesClientTarget,
                      "attempted to revoke the active edge ({port_id} {segment})",
                      {{"port_id", port}, {"segment", std::to_string(command.key.segment)}});
      (void)command.task.fail(ClusterError::revoke_active().to_error());
      return;
    }
    if (edge.revoked) {
      (void)command.task.fail(ClusterError::revoke_twice().to_error());
      return;
    }
    edge.revoked = std::move(command.revoked);
    edge.stop.cancel();
  }

  Task<Result<void>> on_ready(const EdgeKey& key) {
    auto it = edges_.find(key);
    if (it == edges_.end()) co_return Result<void>{};
    OutgoingEdgeState& edge = it->second;
    if (!edge.waiting_ready) {
      runtime::RuntimeExecutionContext task = edge.task;
      edge.stop.cancel();
      edges_.erase(it);
      (void)task.fail(ClusterError::ready_not_waiting().to_error());
      co_return Result<void>{};
    }
    if (!edge.ahead) {
      // Still collecting: the batch goes as soon as it is complete.
      edge.ready_seen = true;
      co_return Result<void>{};
    }
    edge.waiting_ready = false;
    Event::Collected next = std::move(*edge.ahead);
    edge.ahead.reset();
    if (!next.batch.done) {
      next.batch = take_queued(*next.receiver, edge.columns, edge.row_limit, kBatchByteLimit,
                               std::move(next.batch));
      if (next.batch.outcome == EdgeBatch::Outcome::Failed) {
        runtime::RuntimeExecutionContext task = edge.task;
        edges_.erase(it);
        (void)task.fail(std::move(*next.batch.error));
        co_return Result<void>{};
      }
    }
    co_return co_await send_batch(next);
  }

  Task<Result<void>> on_collected(Event::Collected& collected) {
    auto it = edges_.find(collected.key);
    if (it == edges_.end()) co_return fail(ClusterError::missing_active_edge().to_error());
    OutgoingEdgeState& edge = it->second;
    EdgeBatch& batch = collected.batch;
    if (batch.outcome == EdgeBatch::Outcome::Failed) {
      runtime::RuntimeExecutionContext task = edge.task;
      edges_.erase(it);
      (void)task.fail(std::move(*batch.error));
      co_return Result<void>{};
    }
    if (batch.outcome == EdgeBatch::Outcome::Revoked) {
      if (edge.revoked) (void)edge.revoked->complete();
      edges_.erase(it);
      co_return Result<void>{};
    }
    edge.active = false;
    if (edge.waiting_ready && !edge.ready_seen) {
      edge.ahead.emplace(std::move(collected));
      co_return Result<void>{};
    }
    edge.waiting_ready = false;
    edge.ready_seen = false;
    co_return co_await send_batch(collected);
  }

  // Sends one batch as the edge's payload; unless it was the last, collecting the next begins.
  Task<Result<void>> send_batch(Event::Collected& collected) {
    auto it = edges_.find(collected.key);
    if (it == edges_.end()) co_return fail(ClusterError::missing_active_edge().to_error());
    EdgeBatch& batch = collected.batch;
    const std::uint64_t columns = it->second.columns;
    EngineMetrics::cell(EngineMetric::kEdgesRowSend).add(batch.count);
    std::string payload;
    if (columns == 0) {
      payload = encode_empty_rows_payload(collected.key, batch.done, batch.count);
    } else {
      payload = std::move(batch.payload);
      // A batch without rows (the channel's end alone) is the header only.
      if (payload.empty()) payload.assign(edge_header_size(collected.key.segment), '\0');
      write_edge_header(payload, collected.key, batch.done);
    }
    const runtime::RuntimeExecutionContext task = it->second.task;
    // Kept to take the payload's room back once it is written (the writer lets go of it before
    // answering): the edge's next payload is encoded into it. Grown afresh for every payload, a
    // payload of a megabyte is copied again at every doubling and its new pages are faulted in,
    // which takes several times as long as encoding its rows.
    auto shared = std::make_shared<std::string>(std::move(payload));
    Message message = Message::binary(net::Payload(shared));
    Result<void> sent = co_await net::send_on(sender_, std::move(message));
    if (!sent) {
      (void)task.fail(sent.error());
      co_return fail(std::move(sent).error());
    }
    // The table may have changed while the payload was sent.
    it = edges_.find(collected.key);
    if (it == edges_.end()) co_return fail(ClusterError::missing_active_edge().to_error());
    if (batch.done) {
      EngineMetrics::cell(EngineMetric::kEdgesDoneSend).increment();
      edges_.erase(it);
      co_return Result<void>{};
    }
    OutgoingEdgeState& edge = it->second;
    edge.waiting_ready = true;
    edge.ready_seen = false;
    std::string room;
    if (shared.use_count() == 1 && shared->capacity() <= kKeptPayloadRoom) {
      room = std::move(*shared);
    }
    start(collected.key, edge, std::move(*collected.receiver), std::move(batch.carry),
          std::move(room));
    co_return Result<void>{};
  }

  std::shared_ptr<Inbox> inbox_;
  net::ConnectionSender sender_;
  net::Executor ex_;
  boost::unordered_flat_map<EdgeKey, OutgoingEdgeState, EdgeKeyHash> edges_;
  std::uint64_t handled_ = 0;
};

// Handles the connection's events until its inbox closes or one fails the connection.
Task<void> handle_events(std::shared_ptr<Inbox> inbox, net::ConnectionSender sender) {
  const net::Executor ex = co_await asio::this_coro::executor;
  ClientConnection client(inbox, std::move(sender), ex);
  for (;;) {
    std::optional<Event> event = co_await inbox->pop();
    if (!event) co_return;
    Result<void> handled = co_await client.handle(std::move(*event));
    if (!handled) {
      const Error error = network_failure(std::move(handled).error());
      client.fail_all(error);
      fail_queued(inbox->close(), error);
      co_return;
    }
  }
}

Task<void> drive_connection(std::shared_ptr<ClusterState> state, ClientSettings settings, u128 node,
                            std::shared_ptr<Inbox> inbox) {
  std::shared_ptr<const std::string> address = state->node(node);
  if (address == nullptr) {
    fail_queued(inbox->close(), network_failure(ClusterError::node_disappeared().to_error()));
    co_return;
  }
  Result<net::Connection> connection = co_await net::open_connection(
      settings.connector, *address, std::string(kEdgesChannel), settings.key, settings.instance_id,
      node);
  if (!connection) {
    fail_queued(inbox->close(), network_failure(std::move(connection).error()));
    co_return;
  }
  const net::Executor ex = co_await asio::this_coro::executor;
  connection->receiver().timeout = kNoTimeout;
  // On the socket's strand when the transport has one: a readiness event read and the next
  // payload's write then follow each other on one thread.
  const net::Executor io = connection->executor().value_or(ex);
  asio::co_spawn(io, read_events(inbox, std::move(connection->receiver())), asio::detached);
  co_await net::spawn_awaited(io, handle_events(inbox, std::move(connection->sender())));
}

}  // namespace

Task<EdgeBatch> collect_outgoing_batch(queries::PortReceiver& receiver, std::uint64_t columns,
                                       std::uint64_t row_limit, std::uint64_t byte_limit,
                                       runtime::CancellationToken stop, std::size_t header_room,
                                       const queries::PortRow* carry, std::string room) {
  EdgeBatch batch;
  batch.header = header_room;
  room.clear();
  batch.payload = std::move(room);
  if (carry && !stop.is_cancelled()) {
    add_row(batch, *carry, columns);
    co_return take_queued(receiver, columns, row_limit, byte_limit, std::move(batch));
  }
  // Rows already queued need no waker.
  if (!stop.is_cancelled()) {
    auto ready = receiver.try_poll_next();
    if (!ready) {
      batch.outcome = EdgeBatch::Outcome::Failed;
      batch.error.emplace(std::move(ready).error());
      co_return batch;
    }
    if (ready->is_ready()) {
      auto& row = ready->value();
      if (!row) {
        batch.done = true;
        co_return batch;
      }
      add_row(batch, *row, columns);
    }
  }
  if (batch.count > 0) {
    co_return take_queued(receiver, columns, row_limit, byte_limit, std::move(batch));
  }
  std::shared_ptr<net::ChannelWaker> waker = co_await net::make_channel_waker();
  const std::weak_ptr<net::ChannelWaker> weak = waker;
  const runtime::Waker channel_waker(waker.get(), [weak] {
    if (auto w = weak.lock()) w->wake();
  });
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (stop.is_cancelled()) {
      batch.outcome = EdgeBatch::Outcome::Revoked;
      co_return batch;
    }
    auto polled = receiver.poll_next_async(channel_waker);
    if (polled.is_ready()) {
      Result<std::optional<queries::PortRow>> first = std::move(polled).value();
      if (!first) {
        batch.outcome = EdgeBatch::Outcome::Failed;
        batch.error.emplace(std::move(first).error());
        co_return batch;
      }
      if (!*first) {
        batch.done = true;
        co_return batch;
      }
      add_row(batch, **first, columns);
      break;
    }
    co_await net::wait_at_most(waker, timer, kStopCheck);
  }
  co_return take_queued(receiver, columns, row_limit, byte_limit, std::move(batch));
}

Task<Result<void>> run_edge_dispatcher(std::shared_ptr<EdgeNetwork> network,
                                       std::shared_ptr<ClusterState> state, ClientSettings settings,
                                       runtime::CancellationToken token) {
  const net::Executor ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  boost::unordered_flat_map<u128, std::shared_ptr<Inbox>, runtime::detail::U128Hash> connections;
  while (!token.is_cancelled()) {
    OutgoingCommands taken = network->take_outgoing();
    if (taken.empty()) {
      timer.expires_after(kDispatchIdle);
      co_await timer.async_wait(asio::use_awaitable);
      continue;
    }
    boost::unordered::erase_if(connections, [](auto& entry) { return entry.second->closed(); });
    for (auto& [node, list] : taken) {
      std::shared_ptr<Inbox>& inbox = connections[node];
      const bool fresh = !inbox;
      if (fresh) inbox = std::make_shared<Inbox>();
      Event e{Event::Commands{std::move(list)}};
      if (!inbox->push(std::move(e))) {
        auto& refused = std::get<Event::Commands>(e.value).list;
        fail_commands(refused, network_failure(ClusterError::commands_not_enqueued().to_error()));
      }
      // Started after its first commands are queued, so that a connection that cannot start
      // fails them with its own reason.
      if (fresh) {
        asio::co_spawn(net::new_strand(ex), drive_connection(state, settings, node, inbox),
                       asio::detached);
      }
    }
  }
  co_return Result<void>{};
}

}  // namespace oskel::cluster::edges
