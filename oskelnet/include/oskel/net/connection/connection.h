#pragma once

// A connection between two nodes: a sending half and a receiving half, each a callable over the
// connection's transport with its own time-out. `Connection::send` and `Connection::receive`
// bound each operation by its half's time-out and count it in the network metrics (bytes on
// success, an error or a time-out otherwise); control records travel as text messages of one
// JSON record each and payloads as binary messages.
//
// Dropping a connection drops both halves, which lets its transport end and close the socket.

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "oskel/json/record_form.h"
#include "oskel/net/connection/message.h"
#include "oskel/net/errors.h"
#include "oskel/net/runtime.h"
#include "oskel/net/util/timeout.h"
#include "oskel/net/util/waker.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::net {

// Control records as JSON text: written compact, fields in declared order; read from an object
// whose members are matched by name (unknown members passed over, a repeated one refused, a
// missing required one refused, a missing optional one left empty) or from an array listing the
// field values in declared order (trailing optional fields may be left out). Only whitespace may
// follow the value, and nesting deeper than 128 levels is refused.
inline constexpr std::uint32_t kControlRecordMaxDepth = 128;

// A record type that travels as one text message.
template <class T>
concept JsonRecord = requires(const T& record, std::string& out, std::string_view text) {
  { record.write_json(out) } -> std::same_as<void>;
  { T::read_json(text) } -> std::same_as<Result<T>>;
};

// Reads one control record of the description `form` (its reading allowing the array form with
// a tail of optional fields) from the whole of `text` into `rec`.
template <class Form, class Rec>
Result<void> read_control_record(std::string_view text, const Form& form, Rec& rec) {
  auto read = json::read_whole_record(text, form, rec,
                                      json::JsonPullOptions{kControlRecordMaxDepth, nullptr});
  if (!read) return fail(read.error().to_error());
  return {};
}

// The reading of a control record's description.
inline constexpr json::RecordReading kControlRecordReading{
    json::RecordArrays::kSequenceOptionalTail};

using SendFn = std::function<Task<Result<void>>(Message)>;
using ReceiveFn = std::function<Task<Result<Message>>()>;
// A transport's own bounded forms of its operations: each waits until the deadline at most (none:
// without limit) and answers none when the deadline came first, having dropped what it had not
// yet queued. A transport that has them spares each operation the generic race of the operation
// against a timer of its own.
using SendUntilFn =
    std::function<Task<std::optional<Result<void>>>(Message, std::optional<SteadyTime>)>;
using ReceiveUntilFn =
    std::function<Task<std::optional<Result<Message>>>(std::optional<SteadyTime>)>;

inline constexpr std::string_view kSendingOperation = "sending on a connection";
inline constexpr std::string_view kReceivingOperation = "receiving from a connection";

struct ConnectionSender {
  SendFn send;
  Timeout timeout;
  // Used instead of `send` when present.
  SendUntilFn send_until;
};

struct ConnectionReceiver {
  ReceiveFn receive;
  Timeout timeout;
  // Called once the handshake has authenticated the peer: the transport then takes messages of
  // full size (before it, anything above 64 KiB is refused). Empty for transports without that
  // limit.
  std::function<void()> end_handshake;
  // Used instead of `receive` when present.
  ReceiveUntilFn receive_until;
};

class Connection {
 public:
  Connection() = default;
  Connection(ConnectionSender sender, ConnectionReceiver receiver)
      : sender_(std::move(sender)), receiver_(std::move(receiver)) {}
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ConnectionSender& sender() { return sender_; }
  ConnectionReceiver& receiver() { return receiver_; }
  bool is_open() const { return static_cast<bool>(sender_.send); }

  // Sends one message under the send time-out.
  Task<Result<void>> send(Message message);
  // Receives one message under the receive time-out.
  Task<Result<Message>> receive();

  // Lifts the transport's pre-handshake message limit.
  void end_handshake() {
    if (receiver_.end_handshake) receiver_.end_handshake();
  }

  // The instance id the peer's handshake signature was checked against: set by the server stage
  // of the handshake on an accepted connection, so a channel handler can hold the peer to it.
  const std::optional<u128>& peer_instance_id() const { return peer_instance_id_; }
  void set_peer_instance_id(u128 id) { peer_instance_id_ = id; }

  // The strand the transport reads and writes the socket on, when it has one. A task that mostly
  // trades messages with the connection runs best there: handing a message to the socket's
  // worker, or taking one from it, then resumes the other side on the same thread instead of
  // waking another one.
  const std::optional<Executor>& executor() const { return executor_; }
  void set_executor(Executor ex) { executor_ = std::move(ex); }

 private:
  ConnectionSender sender_;
  ConnectionReceiver receiver_;
  std::optional<u128> peer_instance_id_;
  std::optional<Executor> executor_;
};

Task<Result<void>> send_on(ConnectionSender& half, Message message);
Task<Result<Message>> receive_on(ConnectionReceiver& half);

// A binary message's payload, without copying; a text message is "unexpected text payload".
Result<Payload> expect_payload(Message message);

// The record as a compact JSON text message.
template <JsonRecord T>
Result<Message> encode_message(const T& record) {
  std::string out;
  out.reserve(128);
  record.write_json(out);
  return Message::text(std::move(out));
}

// The record a text message holds; a binary message is "unexpected binary payload".
template <JsonRecord T>
Result<T> parse_message(Message message) {
  if (message.kind != Message::Kind::kText)
    return fail(net_error(NetError::Kind::UnexpectedBinary));
  Result<T> record = T::read_json(message.view());
  message.payload.reset();
  return record;
}

template <JsonRecord T>
Task<Result<void>> send_message(ConnectionSender& half, const T& record) {
  Result<Message> message = encode_message(record);
  if (!message) co_return fail(std::move(message.error()));
  co_return co_await send_on(half, std::move(*message));
}

template <JsonRecord T>
Task<Result<T>> receive_message(ConnectionReceiver& half) {
  Result<Message> message = co_await receive_on(half);
  if (!message) co_return fail(std::move(message.error()));
  co_return parse_message<T>(std::move(*message));
}

template <JsonRecord R, JsonRecord T>
Task<Result<R>> request_message(Connection& connection, const T& record) {
  Result<void> sent = co_await send_message(connection.sender(), record);
  if (!sent) co_return fail(std::move(sent.error()));
  co_return co_await receive_message<R>(connection.receiver());
}

}  // namespace oskel::net
