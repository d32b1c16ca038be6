#pragma once

// The worker task of one WebSocket connection: the only code that reads and writes its socket.
// Its writer takes one queued message at a time, writes it, and answers its sender once the
// bytes are out; its reader reads the next message and queues it for the receivers, waiting
// while 100 are undelivered. The WebSocket layer answers the peer's Pings itself, while it reads;
// Pings and Pongs are never delivered.
//
// Poisoning is one-way. A write error is answered to the one sender whose message failed, the
// outgoing queue is closed and every message still queued is answered "connection closed" at
// once. A read error or the end of the stream is delivered once as the final entry and the
// incoming queue is closed. The worker ends when both sides are poisoned, when the send object
// is gone and every queued message has been written, or when the receive object is gone and
// the worker has something to deliver; its end drops the stream (closing the socket) and closes
// both queues.

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "oskel/net/errors.h"
#include "oskel/net/metrics.h"
#include "oskel/net/transport/websockets/transport_connection.h"
#include "oskel/net/util/named_task.h"
#include "string_read_buffer.h"
#include "upgrade_stream.h"

namespace oskel::net::websocket_worker {

namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using boost::system::error_code;

// Owns one connection's WebSocket stream and the TLS context its stream uses (declared first, so
// it outlives the stream). `Next` is an `upgrade::UpgradeStream` over the socket or TLS stream.
template <class Next>
struct StreamHolder {
  std::shared_ptr<asio::ssl::context> tls;
  ws::stream<Next> ws;

  template <class... Args>
  explicit StreamHolder(std::shared_ptr<asio::ssl::context> context, Args&&... args)
      : tls(std::move(context)), ws(std::forward<Args>(args)...) {}
};

enum class SideEnd { kPoisoned, kEndWorker };

// The condition of the worker's two sides: an end of the worker (or an unwinding side) cancels
// the other side; a poisoned side lets the other go on.
struct EndCondition {
  asio::cancellation_type_t operator()(const std::exception_ptr& e, SideEnd end) const {
    return (e || end == SideEnd::kEndWorker) ? asio::cancellation_type::terminal
                                             : asio::cancellation_type::none;
  }
};

inline void drain_unanswered(OutgoingQueue& queue) {
  // Every entry dropped here answers its sender "connection closed".
  for (;;) {
    auto r = queue.pop(noop_waker());
    if (r.outcome != OutgoingQueue::PopOutcome::kItem) return;
  }
}

inline Error read_error(const error_code& ec) {
  if (ec == ws::error::closed || ec == asio::error::eof) {
    return net_error(NetError::Kind::ReadMessage, net_error(NetError::Kind::WebSocketClosed));
  }
  return net_error(NetError::Kind::ReadMessage, system_error(ec));
}

// Tells the stream under the WebSocket that a message is being written (or no longer is), for
// streams that hold read errors back meanwhile.
template <class Stream>
void mark_message_write(Stream& stream, bool writing) {
  if constexpr (requires { stream.next_layer().begin_message_write(); }) {
    if (writing) {
      stream.next_layer().begin_message_write();
    } else {
      stream.next_layer().end_message_write();
    }
  }
}

// `Holder` owns the WebSocket stream (`holder.ws`) and whatever it needs (a TLS context).
template <class Holder>
Task<SideEnd> run_writer(Holder& holder, std::shared_ptr<OutgoingQueue> out) {
  auto& stream = holder.ws;
  std::shared_ptr<ChannelWaker> waker;
  for (;;) {
    std::optional<OutgoingEntry> entry = co_await pop_waiting(*out, waker);
    if (!entry) co_return SideEnd::kEndWorker;
    const bool was_open = stream.is_open();
    error_code ec;
    mark_message_write(stream, true);
    switch (entry->message.kind) {
      case Message::Kind::kText:
      case Message::Kind::kBinary: {
        stream.binary(entry->message.kind == Message::Kind::kBinary);
        const std::string_view bytes = entry->message.view();
        auto [e, n] = co_await stream.async_write(asio::buffer(bytes.data(), bytes.size()),
                                                  asio::as_tuple(asio::use_awaitable));
        (void)n;
        ec = e;
        break;
      }
      case Message::Kind::kPing: {
        auto [e] = co_await stream.async_ping({}, asio::as_tuple(asio::use_awaitable));
        ec = e;
        break;
      }
      case Message::Kind::kPong: {
        auto [e] = co_await stream.async_pong({}, asio::as_tuple(asio::use_awaitable));
        ec = e;
        break;
      }
    }
    mark_message_write(stream, false);
    // The bytes are let go of before the sender hears of the write, so that it finds itself
    // their only owner and may use their room again.
    entry->message.payload.reset();
    if (!ec) {
      entry->ack.send(Result<void>(std::in_place));
      continue;
    }
    if (ec == asio::error::operation_aborted) co_await cancellation_point();
    const NetError::Kind kind = was_open ? NetError::Kind::Flush : NetError::Kind::StartWrite;
    // Counted before anyone can see the failure, so a caller that saw it finds it counted.
    count(NetMetric::kWsPoisonSend);
    entry->ack.send(fail(net_error(kind, system_error(ec))));
    out->close();
    drain_unanswered(*out);
    co_return SideEnd::kPoisoned;
  }
}

template <class Holder>
Task<SideEnd> run_reader(Holder& holder, std::shared_ptr<IncomingQueue> in,
                         std::shared_ptr<HandshakeGate> gate) {
  auto& stream = holder.ws;
  std::size_t reads = 0;
  std::shared_ptr<ChannelWaker> waker;
  for (;;) {
    bool full_size = true;
    if (gate && !gate->is_open()) {
      if (reads >= gate->gated_reads()) {
        co_await gate->wait_open();
      } else {
        full_size = false;
      }
    }
    stream.read_message_max(full_size ? kMaxMessageBytes : kHandshakeMessageBytes);
    std::string buffer;
    StringReadBuffer dynamic(buffer);
    auto [ec, n] = co_await stream.async_read(dynamic, asio::as_tuple(asio::use_awaitable));
    (void)n;
    ++reads;
    const bool final_entry = static_cast<bool>(ec);
    IncomingEntry entry =
        final_entry ? IncomingEntry(fail(read_error(ec)))
                    : IncomingEntry(stream.got_text() ? Message::text(std::move(buffer))
                                                      : Message::binary(std::move(buffer)));
    // The poisoning is counted before the failure can reach the receiver, so a receiver that saw
    // it finds it counted.
    if (final_entry) count(NetMetric::kWsPoisonRecv);
    const bool pushed = co_await push_waiting(*in, std::move(entry), waker);
    if (!pushed) co_return SideEnd::kEndWorker;
    if (final_entry) {
      in->close();
      co_return SideEnd::kPoisoned;
    }
  }
}

template <class Holder>
Task<Result<void>> run_worker(std::unique_ptr<Holder> holder, std::shared_ptr<OutgoingQueue> out,
                              std::shared_ptr<IncomingQueue> in,
                              std::shared_ptr<HandshakeGate> gate) {
  struct Closer {
    OutgoingQueue& out;
    IncomingQueue& in;
    ~Closer() {
      out.close();
      drain_unanswered(out);
      in.close();
    }
  } closer{*out, *in};
  const Executor ex = co_await asio::this_coro::executor;
  auto [order, writer_error, writer_end, reader_error, reader_end] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, run_writer(*holder, out), asio::deferred),
          asio::co_spawn(ex, run_reader(*holder, in, gate), asio::deferred))
          .async_wait(EndCondition{}, asio::use_awaitable);
  (void)order;
  (void)writer_error;
  (void)writer_end;
  (void)reader_error;
  (void)reader_end;
  // Dropping the holder closes the socket without a closing handshake.
  holder.reset();
  co_return Result<void>{};
}

// Applies the settings of both roles to a fresh stream.
template <class Stream>
void configure(Stream& stream) {
  stream.auto_fragment(true);
  stream.write_buffer_bytes(kMaxFrameBytes);
  stream.read_message_max(kHandshakeMessageBytes);
}

// Starts the worker (and, when asked, the auto-ping task) of an upgraded stream; the worker runs
// on the executor of the stream's socket.
template <class Holder>
TransportConnection start_connection(std::unique_ptr<Holder> holder, WorkerSettings settings) {
  auto out = std::make_shared<OutgoingQueue>();
  auto in = std::make_shared<IncomingQueue>();
  std::shared_ptr<HandshakeGate> gate;
  if (settings.handshake_reads > 0)
    gate = std::make_shared<HandshakeGate>(settings.handshake_reads);
  const Executor ex = beast::get_lowest_layer(holder->ws).get_executor();
  if (settings.auto_ping) {
    spawn_named_task(new_strand(ex),
                     TaskDescription::owned("websocket " + settings.label + " auto-ping"),
                     settings.task_context, run_auto_ping(out));
  }
  TransportConnection transport{TransportSend(out, ex), TransportReceive(in, ex), gate, ex};
  spawn_named_task(ex, TaskDescription::owned("websocket " + settings.label + " driver"),
                   settings.task_context, run_worker(std::move(holder), out, in, gate));
  return transport;
}

}  // namespace oskel::net::websocket_worker
