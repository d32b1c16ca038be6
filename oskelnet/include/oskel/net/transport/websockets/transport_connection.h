#pragma once

// The transport side of one WebSocket connection: a send object and a receive object joined to
// the connection's worker task (which alone reads and writes the socket) by two bounded queues.
// `TransportSend::send` queues one message and completes once the worker has written it;
// `TransportReceive::receive` takes the next received message, or the read error that ended the
// receive side. Dropping the last copy of the send object closes the outgoing queue; dropping
// the last copy of the receive object closes the incoming queue.
//
// Until the handshake has authenticated the peer, the worker reads only the handshake's own
// messages, each of at most 64 KiB, and then waits for `HandshakeGate::open` before reading
// on with the full message limit of 64 MiB: nobody can make a node hold large messages before
// proving the key.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "oskel/net/connection/connection.h"
#include "oskel/net/connection/message.h"
#include "oskel/net/util/message_queue.h"
#include "oskel/net/util/oneshot.h"
#include "oskel/net/util/task_runner.h"
#include "oskel/std/error.h"

namespace oskel::net {

// WebSocket settings of both roles.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxFrameBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kHandshakeMessageBytes = 64 * 1024;

struct OutgoingEntry {
  Message message;
  OneshotSender<Result<void>> ack;
};
// A delivered message or the final read error.
using IncomingEntry = Result<Message>;
using OutgoingQueue = MessageQueue<OutgoingEntry>;
using IncomingQueue = MessageQueue<IncomingEntry>;

class HandshakeGate {
 public:
  // `gated_reads`: how many messages the worker reads before it waits for the gate.
  explicit HandshakeGate(std::size_t gated_reads) : gated_reads_(gated_reads) {}

  std::size_t gated_reads() const { return gated_reads_; }
  bool is_open() const { return open_.load(std::memory_order_acquire); }
  void open();
  // Suspends until the gate is open.
  Task<void> wait_open();

 private:
  const std::size_t gated_reads_;
  std::atomic<bool> open_{false};
  std::mutex mu_;
  WeakWakerRef waiter_;
};

class TransportSend {
 public:
  // `ex`: where the timer that bounds the waits of `send_until` runs.
  TransportSend(std::shared_ptr<OutgoingQueue> queue, const Executor& ex);
  // Queues `message` (waiting while the queue is full) and waits until it is written: success,
  // the write error, or "connection closed" when the queue is closed or the worker went away
  // without answering.
  Task<Result<void>> send(Message message) const;
  // `send` until `deadline` at most; none when it came first (a message not yet queued then is
  // dropped, one already queued is still written).
  Task<std::optional<Result<void>>> send_until(Message message,
                                               std::optional<SteadyTime> deadline) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class TransportReceive {
 public:
  TransportReceive(std::shared_ptr<IncomingQueue> queue, const Executor& ex);
  // The next message, the final read error once, then "connection closed".
  Task<Result<Message>> receive() const;
  // `receive` until `deadline` at most; none when it came first.
  Task<std::optional<Result<Message>>> receive_until(std::optional<SteadyTime> deadline) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct TransportConnection {
  TransportSend send;
  TransportReceive receive;
  std::shared_ptr<HandshakeGate> gate;
  // The strand the connection's worker reads and writes the socket on.
  Executor executor;
};

// How a connection's tasks are started.
struct WorkerSettings {
  // The peer's URI (outgoing) or socket address (incoming), in the task names.
  std::string label;
  bool auto_ping = false;
  CancellationToken task_context;
  // Messages read before the handshake gate; 0 for no gate.
  std::size_t handshake_reads = 0;
};

// The connection over `transport`, both halves with `timeout`.
Connection make_connection(TransportConnection transport, Timeout timeout);

// Every second, when nothing waits to be sent, queues a Ping and waits for it to be written;
// ends when the outgoing queue is closed.
Task<Result<void>> run_auto_ping(std::shared_ptr<OutgoingQueue> queue);

}  // namespace oskel::net
