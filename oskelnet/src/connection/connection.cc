/*
 * Sends and receives whole messages over the two halves of a connection, each held as callables. A
 * half may offer a form that takes the deadline itself, which is preferred; otherwise the plain
 * form runs under an outside deadline. In both forms an empty optional means that time ran out,
 * while an error inside it is the callable's own failure and is passed on.
 */
#include "oskel/net/connection/connection.h"

#include "oskel/net/metrics.h"

namespace oskel::net {

Task<Result<void>> send_on(ConnectionSender& half, Message message) {
  if (!half.send) co_return fail(net_error(NetError::Kind::ConnectionClosed));
  // Taken before the message is moved into the callable; the byte count is needed once the send
  // has succeeded.
  const std::size_t size = message.size();
  std::optional<Result<void>> r;
  if (half.send_until) {
    r = co_await half.send_until(std::move(message), deadline_after(half.timeout));
  } else {
    r = co_await run_with_deadline(half.timeout, half.send(std::move(message)));
  }
  if (!r) {
    count(NetMetric::kSendTimeout);
    co_return fail(TimedOut(std::string(kSendingOperation)).to_error());
  }
  if (!*r) {
    count(NetMetric::kSendErr);
    co_return fail(std::move(r->error()));
  }
  count(NetMetric::kBytesSent, size);
  co_return Result<void>{};
}

Task<Result<Message>> receive_on(ConnectionReceiver& half) {
  if (!half.receive && !half.receive_until) {
    co_return fail(net_error(NetError::Kind::ConnectionClosed));
  }
  std::optional<Result<Message>> r;
  if (half.receive_until) {
    r = co_await half.receive_until(deadline_after(half.timeout));
  } else {
    r = co_await run_with_deadline(half.timeout, half.receive());
  }
  if (!r) {
    count(NetMetric::kRecvTimeout);
    co_return fail(TimedOut(std::string(kReceivingOperation)).to_error());
  }
  if (!*r) {
    count(NetMetric::kRecvErr);
    co_return fail(std::move(r->error()));
  }
  count(NetMetric::kBytesReceived, (*r)->size());
  co_return std::move(**r);
}

Task<Result<void>> Connection::send(Message message) {
  return send_on(sender_, std::move(message));
}

Task<Result<Message>> Connection::receive() { return receive_on(receiver_); }

// The payload is moved out of a binary message, and a message of another kind is an error instead
// of being converted.
Result<Payload> expect_payload(Message message) {
  if (message.kind != Message::Kind::kBinary)
    return fail(net_error(NetError::Kind::UnexpectedText));
  return std::move(message.payload);
}

}  // namespace oskel::net
