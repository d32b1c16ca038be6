#include "oskel/oskel/cluster/protocol/edges/edges_server.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "oskel/net/errors.h"
#include "oskel/net/events.h"
#include "oskel/net/util/message_queue.h"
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

constexpr std::chrono::milliseconds kRegistrationPoll{1};
// Edges carry at most 1,000 rows a payload.
constexpr std::size_t kMaxReservedRows = 1024;

// A rough size of a row for the channel's accounting (as local vertexes count it).
std::uint64_t row_bytes(const queries::PortRow& row) { return 16 + 16 * row.size(); }

struct ConnectionState {
  explicit ConnectionState(std::shared_ptr<EdgeNetwork> n, EdgesServerOptions o)
      : network(std::move(n)), options(o) {}

  std::shared_ptr<EdgeNetwork> network;
  EdgesServerOptions options;
  std::mutex ready_mu;
  boost::unordered_flat_map<EdgeKey, IncomingEdge, EdgeKeyHash> ready;
  net::MessageQueue<IncomingEdge> readiness;
  runtime::CancellationToken token;
  std::mutex end_mu;
  std::optional<Error> end;
  // The tasks of the edges whose payload is being delivered (out of the ready map meanwhile).
  boost::unordered_flat_map<EdgeKey, runtime::RuntimeExecutionContext, EdgeKeyHash> delivering;
  // The storage of a delivered payload's rows, kept for the next payload's: a payload of 1,000
  // rows then needs no block of their size, whose allocation would also make the allocator sort
  // out the small blocks that the rows of the previous payload left free.
  std::mutex spare_mu;
  std::vector<queries::PortRow> spare_rows;

  std::vector<queries::PortRow> take_row_storage() {
    std::lock_guard lock(spare_mu);
    return std::exchange(spare_rows, {});
  }
  void keep_row_storage(std::vector<queries::PortRow>& rows) {
    rows.clear();
    std::lock_guard lock(spare_mu);
    if (rows.capacity() > spare_rows.capacity()) std::swap(rows, spare_rows);
  }

  // Fails every ready edge with `error`; answers their tasks' ids.
  std::vector<u128> fail_ready_edges(const Error& error) {
    std::vector<IncomingEdge> taken;
    {
      std::lock_guard lock(ready_mu);
      for (auto& [key, edge] : ready) taken.push_back(std::move(edge));
      ready.clear();
    }
    std::vector<u128> ids;
    for (IncomingEdge& edge : taken) {
      ids.push_back(edge.task->task_id());
      (void)edge.task.fail(error);
    }
    return ids;
  }

  // Ends the connection with `cause` (once): the ready edges and the unclaimed registrations of
  // their tasks fail, and both halves stop.
  void fail_connection(Error cause) {
    {
      std::lock_guard lock(end_mu);
      if (end) return;
      end.emplace(ClusterError::network_cancel(std::move(cause)).to_error());
    }
    token.cancel();
    const Error error = *end;
    std::vector<u128> ids = fail_ready_edges(error);
    // A delivery waiting for room in its port would otherwise outlive the connection.
    std::vector<runtime::RuntimeExecutionContext> busy;
    {
      std::lock_guard lock(end_mu);
      for (auto& [key, task] : delivering) busy.push_back(task);
    }
    for (const runtime::RuntimeExecutionContext& task : busy) {
      ids.push_back(task->task_id());
      (void)task.fail(error);
    }
    network->fail_task_registrations(ids, error);
    readiness.close();
  }

  Error end_error() {
    std::lock_guard lock(end_mu);
    if (end) return *end;
    return ClusterError::of(ClusterError::Kind::ReceivingOnClosedChannel).to_error();
  }

  void sweep_ready() {
    std::vector<IncomingEdge> dropped;
    {
      std::lock_guard lock(ready_mu);
      boost::unordered::erase_if(ready, [&](auto& entry) {
        if (!entry.second.task.check_canceled()) return false;
        dropped.push_back(std::move(entry.second));
        return true;
      });
    }
  }
};

// The rows of one body into the edge's port channel; waits while the channel is full.
// One payload's rows on their way into the edge's port channel. The rows are decoded at once;
// each is then handed to the channel without blocking a thread: a full channel parks the
// delivery on a waker (checked again every 11 ms), so deliveries waiting for room never take the
// network runtime's few blocking threads, which connection handshakes need.
struct Delivery {
  IncomingEdge edge;
  net::Payload payload;
  std::size_t header = 0;

  std::string_view body() const { return std::string_view(*payload).substr(header); }

  // Into `out` (empty, its storage reused). Not for rows without columns, which the body only
  // counts.
  Result<std::vector<queries::PortRow>> decode(std::vector<queries::PortRow> out) const {
    const std::string_view body = this->body();
    // A few bytes more than a row's frame and a short text each: one reservation for most bodies.
    out.reserve(std::min<std::size_t>(body.size() / 8 + 1, kMaxReservedRows));
    Result<void> decoded = decode_edge_rows(body, edge.columns, out);
    // Rows before a malformed one are still delivered; the edge then fails.
    if (!decoded) pending_error = std::move(decoded).error();
    return out;
  }
  mutable std::optional<Error> pending_error;
};

constexpr std::chrono::microseconds kRoomCheck{11037};

// Wake-ups owed to a port's receivers. They happen when the holder goes, run or not, so that a
// wake-up posted to a runtime that stops is not lost.
struct LateWake {
  runtime::WakeList list;

  LateWake() = default;
  LateWake(LateWake&&) noexcept = default;
  LateWake& operator=(LateWake&&) = delete;
  ~LateWake() { list.wake_all(); }
  void operator()() { list.wake_all(); }
};

// Hands `rows` to the edge's port channel in order, waiting for room. The wake-ups of the port's
// receivers are left in `later` (the rows are in the channel by then), so that the readiness
// event need not wait for them; they are done before any wait for room.
Task<Result<void>> hand_over(Delivery& delivery, std::vector<queries::PortRow>& rows,
                             runtime::WakeList& later) {
  auto sending = delivery.edge.sender.send_all_async(
      std::span(rows), [](const queries::PortRow& row) { return row_bytes(row); }, &later);
  // Most payloads find room at once: the waker and the timer are made only for a wait.
  static const runtime::Waker no_wait(nullptr, nullptr);
  auto polled = sending.poll(no_wait);
  std::shared_ptr<net::ChannelWaker> waker;
  std::optional<runtime::Waker> channel_waker;
  std::optional<asio::steady_timer> timer;
  while (polled.is_pending()) {
    if (!channel_waker) {
      waker = co_await net::make_channel_waker();
      const std::weak_ptr<net::ChannelWaker> weak = waker;
      channel_waker.emplace(waker.get(), [weak] {
        if (auto w = weak.lock()) w->wake();
      });
      timer.emplace(co_await asio::this_coro::executor);
      // Leaves this task's waker with the waiting batch, or finds it taken meanwhile.
      polled = sending.poll(*channel_waker);
      continue;
    }
    co_await net::wait_at_most(waker, *timer, kRoomCheck);
    polled = sending.poll(*channel_waker);
  }
  EngineMetrics::cell(EngineMetric::kEdgesRowReceive).add(sending.sent());
  co_return std::move(polled).value();
}

Task<Result<void>> deliver_rows(ConnectionState& st, Delivery& delivery, runtime::WakeList& later) {
  if (delivery.edge.columns == 0) {
    // The count comes from the peer and may be up to 2^32 - 1: the rows are made and handed
    // over a bounded batch at a time, never all at once.
    Result<std::uint32_t> count = read_empty_rows_count(delivery.body());
    if (!count) co_return fail(std::move(count).error());
    std::vector<queries::PortRow> rows = st.take_row_storage();
    for (std::uint32_t left = *count; left > 0;) {
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(left, kMaxReservedRows));
      rows.resize(n);
      Result<void> sent = co_await hand_over(delivery, rows, later);
      if (!sent) co_return sent;
      rows.clear();
      left -= n;
      // Only the payload's last hand-over may wait for its wake-ups.
      if (left > 0) later.wake_all();
    }
    st.keep_row_storage(rows);
    co_return Result<void>{};
  }
  Result<std::vector<queries::PortRow>> decoded = delivery.decode(st.take_row_storage());
  if (!decoded) co_return fail(std::move(decoded).error());
  std::vector<queries::PortRow>& rows = *decoded;
  Result<void> sent = co_await hand_over(delivery, rows, later);
  if (!sent) co_return sent;
  st.keep_row_storage(rows);
  if (delivery.pending_error) co_return fail(std::move(*delivery.pending_error));
  co_return Result<void>{};
}

std::string timeout_operation(const EdgePayloadHeader& header, std::size_t body_len) {
  std::string op = "waiting for an incoming edge (port: ";
  append_u128(op, header.key.port_id);
  op += ", segment: " + std::to_string(header.key.segment);
  op += header.done ? ", done: true" : ", done: false";
  op += ", data_len: " + std::to_string(body_len) + ") to be available";
  return op;
}

Task<void> deliver(std::shared_ptr<ConnectionState> st, net::Payload payload,
                   EdgePayloadHeader header, std::optional<IncomingEdge> record) {
  if (!record) {
    // The first payload of an edge may come before its vertex registered it.
    const auto deadline = std::chrono::steady_clock::now() + st->options.registration_wait;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      record = st->network->take_incoming(header.key);
      if (record || st->token.is_cancelled()) break;
      if (std::chrono::steady_clock::now() >= deadline) break;
      timer.expires_after(kRegistrationPoll);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (!record) {
      if (st->token.is_cancelled()) co_return;
      Error error =
          net::TimedOut(timeout_operation(header, payload->size() - header.size)).to_error();
      net::emit_event(net::EventLevel::kWarn, kEdgesServerTarget,
                      "an incoming payload could not be received", {{"err", error.full_message()}});
      // Dropping the payload alone would leave the sender waiting for a readiness event that
      // never comes: the connection ends, and with it the sender's edges.
      st->fail_connection(std::move(error));
      co_return;
    }
  }
  {
    std::lock_guard lock(st->end_mu);
    if (st->end) {
      (void)record->task.fail(*st->end);
      co_return;
    }
    st->delivering.insert_or_assign(header.key, record->task);
  }
  Delivery delivery{std::move(*record), std::move(payload), header.size, std::nullopt};
  LateWake later;
  Result<void> delivered = co_await deliver_rows(*st, delivery, later.list);
  IncomingEdge edge = std::move(delivery.edge);
  {
    std::lock_guard lock(st->end_mu);
    st->delivering.erase(header.key);
  }
  if (!delivered || header.done) later.list.wake_all();
  if (!delivered) {
    (void)edge.task.fail(std::move(delivered).error());
    co_return;
  }
  if (header.done) {
    EngineMetrics::cell(EngineMetric::kEdgesDoneReceive).increment();
    if (Result<void> completed = edge.sender.complete(); !completed) {
      (void)edge.task.fail(std::move(completed).error());
    }
    co_return;
  }
  runtime::RuntimeExecutionContext task = edge.task;
  const bool queued = co_await net::push_waiting(st->readiness, std::move(edge));
  // The port's receivers are woken once the readiness event is being written, which happens on
  // this strand too: waking a sleeping thread takes longer than sending the event. The event's
  // sender runs next and queues the write behind it; the wake-up is queued behind that.
  if (!later.list.empty()) {
    const net::Executor ex = co_await asio::this_coro::executor;
    asio::post(ex, [ex, later = std::move(later)]() mutable { asio::post(ex, std::move(later)); });
  }
  if (!queued) {
    (void)task.fail(ClusterError::of(ClusterError::Kind::SendingOnClosedChannel).to_error());
  }
}

Task<void> receive_payloads(std::shared_ptr<ConnectionState> st, net::ConnectionReceiver receiver) {
  const net::Executor ex = co_await asio::this_coro::executor;
  for (std::uint64_t n = 1;; ++n) {
    if (n % kReadySweepEvery == 0) st->sweep_ready();
    if (st->token.is_cancelled()) break;
    Result<Message> message = co_await net::receive_on(receiver);
    if (st->token.is_cancelled()) break;
    if (!message) {
      net::emit_event(net::EventLevel::kWarn, kEdgesServerTarget,
                      "an incoming payload could not be received",
                      {{"err", message.error().full_message()}});
      st->fail_connection(std::move(message).error());
      break;
    }
    if (message->kind != Message::Kind::kBinary) {
      st->fail_connection(net::net_error(net::NetError::Kind::UnexpectedText));
      break;
    }
    Result<EdgePayloadHeader> header = parse_edge_payload_header(message->view());
    if (!header) {
      st->fail_connection(std::move(header).error());
      break;
    }
    std::optional<IncomingEdge> record;
    {
      std::lock_guard lock(st->ready_mu);
      if (auto it = st->ready.find(header->key); it != st->ready.end()) {
        record.emplace(std::move(it->second));
        st->ready.erase(it);
      }
    }
    net::Payload payload = std::move(message->payload);
    asio::co_spawn(ex, deliver(st, std::move(payload), *header, std::move(record)), asio::detached);
  }
  st->readiness.close();
}

// Sends the readiness event of every edge queued in `st->readiness`, in order, until the queue
// closes or a send fails.
Task<void> send_readiness(std::shared_ptr<ConnectionState> st, net::ConnectionSender sender) {
  for (;;) {
    std::optional<IncomingEdge> edge = co_await net::pop_waiting(st->readiness);
    if (!edge) break;
    const EdgeKey key = edge->key;
    if (edge->label) {
      edge->label->rename(std::string(kIncomingEdgesLabel));
    } else {
      edge->label.emplace(edge->task.add_owner(std::string(kIncomingEdgesLabel)));
    }
    std::optional<IncomingEdge> duplicate;
    {
      std::lock_guard lock(st->ready_mu);
      if (!st->ready.try_emplace(key, std::move(*edge)).second) duplicate.emplace(std::move(*edge));
    }
    if (duplicate) (void)duplicate->task.fail(ClusterError::ready_twice().to_error());
    const auto event = encode_ready_event(key);
    Message ready = Message::binary(event);
    Result<void> sent = co_await net::send_on(sender, std::move(ready));
    if (!sent) {
      st->fail_connection(std::move(sent).error());
      break;
    }
  }
}

Task<Result<void>> serve_edges(std::shared_ptr<EdgeNetwork> network, EdgesServerOptions options,
                               net::Connection connection) {
  auto st = std::make_shared<ConnectionState>(std::move(network), options);
  net::ConnectionSender sender = std::move(connection.sender());
  // No deadline for the next payload: an edge's producer may be slow, or idle, for as long as its
  // query runs.
  connection.receiver().timeout = net::Timeout{~std::uint64_t{0}, 0};
  const net::Executor ex = co_await asio::this_coro::executor;
  // Both halves run on the socket's strand when the transport has one: a payload read, its
  // delivery and its readiness event's write then follow each other on one thread.
  const net::Executor io = connection.executor().value_or(net::new_strand(ex));
  asio::co_spawn(io, receive_payloads(st, std::move(connection.receiver())), asio::detached);
  co_await net::spawn_awaited(io, send_readiness(st, std::move(sender)));
  st->token.cancel();
  co_return fail(st->end_error());
}

}  // namespace

net::ConnectionHandler edges_server(std::shared_ptr<EdgeNetwork> network,
                                    EdgesServerOptions options) {
  return {std::string(kEdgesChannel), [network, options](net::Connection connection) {
            return serve_edges(network, options, std::move(connection));
          }};
}

}  // namespace oskel::cluster::edges
