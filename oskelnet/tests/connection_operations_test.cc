// Connection send and receive over a transport of the test's own: time-outs (a ready operation
// completes under a zero time-out, a time-out beyond the clock's range never fires), counters
// added once per operation, control records as JSON text and payloads as binary messages.

#include <gtest/gtest.h>

#include <limits>

#include "oskel/net/connection/connection.h"
#include "oskel/net/connection/handshake.h"
#include "oskel/net/util/message_queue.h"
#include "support/net_test_support.h"

namespace oskel::net {
namespace {

using namespace std::chrono_literals;
using testing::MetricSnapshot;
using testing::run;

// A transport whose receive side serves what the test queued and whose send side records.
struct FakeTransport {
  // The members are shared pointers because the lambdas handed to the connection keep copies of
  // them. A test can go on pushing messages and reading `sent` after the connection is built, and
  // a copy held by a feeder thread or a suspended coroutine stays valid by itself.
  std::shared_ptr<MessageQueue<Result<Message>>> incoming =
      std::make_shared<MessageQueue<Result<Message>>>();
  std::shared_ptr<std::vector<Message>> sent = std::make_shared<std::vector<Message>>();
  // Read through the pointer at each send, so a test can change the delay after connection() has
  // returned. Zero skips the sleep.
  std::shared_ptr<std::chrono::milliseconds> send_delay =
      std::make_shared<std::chrono::milliseconds>(0);

  Connection connection(Timeout timeout) {
    // The outer lambda is not a coroutine: it passes its captures as arguments to an inner
    // coroutine that captures nothing. Parameters are copied into the coroutine frame, while
    // captures would stay in the closure object and dangle if that went away before the task
    // finished.
    ConnectionSender sender{[sent = sent, delay = send_delay](Message m) -> Task<Result<void>> {
                              return
                                  [](std::shared_ptr<std::vector<Message>> sent,
                                     std::chrono::milliseconds d, Message m) -> Task<Result<void>> {
                                    // The sleep comes before the push, so a message is recorded
                                    // only after its delay has passed.
                                    if (d.count() > 0) co_await testing::sleep_for(d);
                                    sent->push_back(std::move(m));
                                    co_return Result<void>{};
                                  }(sent, *delay, std::move(m));
                            },
                            timeout, nullptr};
    ConnectionReceiver receiver{
        [incoming = incoming]() -> Task<Result<Message>> {
          return [](std::shared_ptr<MessageQueue<Result<Message>>> q) -> Task<Result<Message>> {
            // An empty optional means the queue has ended. It becomes a ConnectionClosed error
            // here, so a closed queue looks to the connection like a peer that has gone.
            std::optional<Result<Message>> m = co_await pop_waiting(*q);
            if (!m) co_return fail(net_error(NetError::Kind::ConnectionClosed));
            co_return std::move(*m);
          }(incoming);
        },
        timeout, nullptr, nullptr};
    return Connection(std::move(sender), std::move(receiver));
  }
};

TEST(ConnectionOperationsTest, AReadyReceiveCompletesUnderAZeroTimeOut) {
  NetRuntime rt;
  FakeTransport t;
  Connection c = t.connection(Timeout{0, 0});
  (void)t.incoming->push(Message::binary(std::string("abc")), noop_waker());
  // Taken after the push and before the receive, so the deltas below hold only what the receives
  // add.
  const MetricSnapshot before;
  // The message is queued before the receive starts. With no time allowed at all, success depends
  // on the operation being tried before the time-out is honoured.
  Result<Message> m = run(rt, c.receive());
  ASSERT_TRUE(m) << m.error().full_message();
  EXPECT_EQ(m->view(), "abc");
  EXPECT_EQ(before.delta(NetMetric::kBytesReceived), 3u);
  EXPECT_EQ(before.delta(NetMetric::kRecvTimeout), 0u);

  // With nothing ready, the zero time-out fires.
  Result<Message> late = run(rt, c.receive());
  // The queue is empty but still open, so the pop has to wait. Had it been closed, the error would
  // be "connection closed" and not a time-out.
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "receiving from a connection timed out");
  EXPECT_TRUE(late.error().is(kTimedOutDomain));
  EXPECT_EQ(before.delta(NetMetric::kRecvTimeout), 1u);
  // A time-out has a counter of its own and is not added to the receive errors as well.
  EXPECT_EQ(before.delta(NetMetric::kRecvErr), 0u);
}

TEST(ConnectionOperationsTest, SendsCountTheirBytesTheirErrorsAndTheirTimeOuts) {
  NetRuntime rt;
  FakeTransport t;
  // Ample for a send without delay, and a tenth of the 500 ms set further down.
  Connection c = t.connection(Timeout::millis(50));
  const MetricSnapshot before;
  ASSERT_TRUE(run(rt, c.send(Message::binary(std::string(1000, 'x')))));
  ASSERT_TRUE(run(rt, c.send(Message::binary(std::string()))));  // zero bytes are sent too
  EXPECT_EQ(before.delta(NetMetric::kBytesSent), 1000u);
  // The empty message leaves the byte count at 1000 + 0, so only the number of recorded messages
  // shows that it was sent.
  EXPECT_EQ(t.sent->size(), 2u);
  *t.send_delay = 500ms;
  Result<void> slow = run(rt, c.send(Message::binary(std::string("late"))));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "sending on a connection timed out");
  EXPECT_EQ(before.delta(NetMetric::kSendTimeout), 1u);
  EXPECT_EQ(before.delta(NetMetric::kSendErr), 0u);
  // The four bytes of "late" are not added, because bytes count only for a send that succeeds.
  EXPECT_EQ(before.delta(NetMetric::kBytesSent), 1000u);
}

TEST(ConnectionOperationsTest, ATimeOutBeyondTheClocksRangeNeverFires) {
  NetRuntime rt;
  FakeTransport t;
  Connection c = t.connection(Timeout{std::numeric_limits<std::uint64_t>::max(), 999'999'999});
  // "No deadline" is an empty optional. A sum that wrapped round could lie in the past and fire at
  // once, which the receive below would show as a time-out.
  EXPECT_FALSE(deadline_after(Timeout{std::numeric_limits<std::uint64_t>::max(), 0}).has_value());
  EXPECT_TRUE(deadline_after(Timeout::seconds(30)).has_value());
  // The thread copies the queue's pointer, and pushes late so that the receive has to wait under
  // the huge time-out instead of finding a message ready.
  std::thread feeder([q = t.incoming] {
    std::this_thread::sleep_for(50ms);
    (void)q->push(Message::binary(std::string("x")), noop_waker());
  });
  Result<Message> m = run(rt, c.receive());
  // Joined before `feeder` leaves scope, since destroying a joinable std::thread terminates the
  // process.
  feeder.join();
  EXPECT_TRUE(m);
}

TEST(ConnectionOperationsTest, ReceiveErrorsPassThroughAndCountOnce) {
  NetRuntime rt;
  FakeTransport t;
  Connection c = t.connection(Timeout::seconds(5));
  (void)t.incoming->push(
      fail(net_error(NetError::Kind::ReadMessage, net_error(NetError::Kind::WebSocketClosed))),
      noop_waker());
  // Closing after the push keeps the queued error: the first receive takes it, and the second
  // finds the queue both drained and closed.
  t.incoming->close();
  const MetricSnapshot before;
  Result<Message> first = run(rt, c.receive());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "failed to read a message from the websocket");
  // The transport's error arrives with its cause still attached. The connection adds no layer of
  // its own.
  EXPECT_EQ(first.error().cause().message(), "the websocket has been closed");
  Result<Message> second = run(rt, c.receive());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "connection closed");
  // One for the queued error and one for the closed queue. The nested cause does not count
  // separately.
  EXPECT_EQ(before.delta(NetMetric::kRecvErr), 2u);
}

TEST(ConnectionOperationsTest, ControlRecordsAndPayloadsKeepToTheirMessageKinds) {
  NetRuntime rt;
  FakeTransport t;
  Connection c = t.connection(Timeout::seconds(5));
  // The three nonce bytes "abc" are "YWJj" in Base64, which is the text expected in the record
  // below.
  const ChallengeResponse challenge{1, {'a', 'b', 'c'}};
  ASSERT_TRUE(run(rt, send_message(c.sender(), challenge)));
  ASSERT_EQ(t.sent->size(), 1u);
  EXPECT_EQ((*t.sent)[0].kind, Message::Kind::kText);
  EXPECT_EQ((*t.sent)[0].view(), R"({"version":1,"nonce":"YWJj"})");

  // A binary message where a record is expected is refused, and still counted as received.
  (void)t.incoming->push(Message::binary(std::string("{}")), noop_waker());
  const MetricSnapshot before;
  Result<ChallengeResponse> wrong = run(rt, receive_message<ChallengeResponse>(c.receiver()));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "unexpected binary payload");
  // Both bytes of "{}" are counted, because the connection receives the message before
  // receive_message looks at its kind.
  EXPECT_EQ(before.delta(NetMetric::kBytesReceived), 2u);

  Result<Payload> text_payload = expect_payload(Message::text("{}"));
  ASSERT_FALSE(text_payload);
  EXPECT_EQ(text_payload.error().message(), "unexpected text payload");
  const Message binary = Message::binary(std::string("\x01\x02", 2));
  // A second reference to the original payload, kept so that its address can be compared with the
  // one expect_payload returns.
  const Payload shared = binary.payload;
  Result<Payload> payload = expect_payload(binary);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->get(), shared.get());  // the same bytes, not a copy

  // request_message sends the record and reads the reply.
  (void)t.incoming->push(Message::text(R"({"status_code":204})"), noop_waker());
  // The reply can be queued before the request goes out because this transport does not tie the
  // two together.
  Result<HandshakeResponse> reply = run(rt, request_message<HandshakeResponse>(c, challenge));
  ASSERT_TRUE(reply) << reply.error().full_message();
  EXPECT_EQ(reply->status_code, 204u);
  // The challenge sent at the start of the test and the one sent by request_message.
  EXPECT_EQ(t.sent->size(), 2u);
}

}  // namespace
}  // namespace oskel::net
