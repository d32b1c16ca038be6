// The connection worker over a scripted stream: one message in flight at a time, acknowledged
// in order; a failed write is answered to its sender, the send side poisoned once and every
// sender still queued answered "connection closed" at once; a read error is delivered once and
// then "connection closed"; reading stops while 100 received messages are undelivered; the
// worker ends once the send object is gone and the queue is written out.

#include <gtest/gtest.h>

#include <set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "support/net_test_support.h"
#include "transport/websockets/websocket_worker.h"

namespace oskel::net {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;
using testing::MetricSnapshot;
using testing::run;

// A WebSocket stream whose reads and writes the test decides, one at a time.
class ScriptedStream {
 public:
  struct Read {
    error_code ec;
    std::string bytes;
    bool text = false;
  };
  using ReadChannel = asio::experimental::concurrent_channel<void(error_code, Read)>;
  using WriteChannel = asio::experimental::concurrent_channel<void(error_code, error_code)>;

  explicit ScriptedStream(const Executor& ex)
      : ex_(ex), reads_(ex, 1000), write_answers_(ex, 1000) {}

  // What the worker sees.
  bool is_open() const { return true; }
  void binary(bool b) { binary_ = b; }
  bool got_text() const { return last_text_; }
  void read_message_max(std::size_t n) { read_max = n; }

  template <class Buffer, class Token>
  auto async_write(const Buffer& buffer, Token&& token) {
    std::string bytes(static_cast<const char*>(buffer.data()), buffer.size());
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this, bytes = std::move(bytes)](auto handler) mutable {
          auto slot = asio::get_associated_cancellation_slot(handler);
          asio::co_spawn(
              ex_, write_one(this, std::move(bytes)),
              asio::bind_cancellation_slot(
                  slot, [h = std::move(handler)](std::exception_ptr e, error_code ec) mutable {
                    std::move(h)(e ? error_code(asio::error::operation_aborted) : ec, 0);
                  }));
        },
        token);
  }
  template <class Token>
  auto async_ping(std::string_view, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::string ping = "ping";
          asio::co_spawn(
              ex_, write_one(this, std::move(ping)),
              asio::bind_cancellation_slot(
                  slot, [h = std::move(handler)](std::exception_ptr e, error_code ec) mutable {
                    std::move(h)(e ? error_code(asio::error::operation_aborted) : ec);
                  }));
        },
        token);
  }
  template <class Token>
  auto async_pong(std::string_view, Token&& token) {
    return async_ping("", std::forward<Token>(token));
  }
  template <class DynamicBuffer, class Token>
  auto async_read(DynamicBuffer& buffer, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this, &buffer](auto handler) {
          started_reads.fetch_add(1);
          auto slot = asio::get_associated_cancellation_slot(handler);
          asio::co_spawn(
              ex_, read_one(this),
              asio::bind_cancellation_slot(slot, [this, &buffer, h = std::move(handler)](
                                                     std::exception_ptr e, Read r) mutable {
                if (e) {
                  std::move(h)(error_code(asio::error::operation_aborted), 0);
                  return;
                }
                last_text_ = r.text;
                const std::size_t n = r.bytes.size();
                auto dst = buffer.prepare(n);
                asio::buffer_copy(dst, asio::buffer(r.bytes));
                buffer.commit(n);
                std::move(h)(r.ec, n);
              }));
        },
        token);
  }

  // What the test does.
  void deliver(std::string bytes, bool text = false) {
    reads_.try_send(error_code{}, Read{{}, std::move(bytes), text});
  }
  void fail_read(error_code ec) { reads_.try_send(error_code{}, Read{ec, {}, false}); }
  void answer_write(error_code ec) { write_answers_.try_send(error_code{}, ec); }
  std::vector<std::string> written() {
    std::lock_guard lock(mu_);
    return written_;
  }

  std::atomic<int> started_reads{0};
  std::atomic<int> started_writes{0};
  std::size_t read_max = 0;

 private:
  static Task<error_code> write_one(ScriptedStream* s, std::string bytes) {
    s->started_writes.fetch_add(1);
    const error_code ec = co_await s->write_answers_.async_receive(asio::use_awaitable);
    if (!ec) {
      std::lock_guard lock(s->mu_);
      s->written_.push_back(std::move(bytes));
    }
    co_return ec;
  }
  static Task<Read> read_one(ScriptedStream* s) {
    co_return co_await s->reads_.async_receive(asio::use_awaitable);
  }

  Executor ex_;
  ReadChannel reads_;
  WriteChannel write_answers_;
  bool binary_ = true;
  bool last_text_ = false;
  std::mutex mu_;
  std::vector<std::string> written_;
};

struct Holder {
  explicit Holder(const Executor& ex) : ws(ex) {}
  ScriptedStream ws;
};

struct Worker {
  std::shared_ptr<OutgoingQueue> out = std::make_shared<OutgoingQueue>();
  std::shared_ptr<IncomingQueue> in = std::make_shared<IncomingQueue>();
  ScriptedStream* stream = nullptr;
  std::optional<TransportSend> send;
  std::optional<TransportReceive> receive;
  std::future<Result<void>> ended;

  Worker(NetRuntime& rt, std::shared_ptr<HandshakeGate> gate = nullptr) {
    const Executor strand = rt.strand();
    auto holder = std::make_unique<Holder>(strand);
    stream = &holder->ws;
    send.emplace(out, strand);
    receive.emplace(in, strand);
    ended = asio::co_spawn(strand, websocket_worker::run_worker(std::move(holder), out, in, gate),
                           asio::use_future);
  }
};

Task<std::vector<Result<void>>> send_all(const TransportSend* send, int n) {
  // Each send is started (and queued) before the next one.
  const Executor ex = co_await asio::this_coro::executor;
  std::vector<std::future<Result<void>>> pending;
  for (int i = 0; i < n; ++i) {
    pending.push_back(
        asio::co_spawn(ex, send->send(Message::binary("m" + std::to_string(i))), asio::use_future));
  }
  std::vector<Result<void>> out;
  for (auto& f : pending) {
    while (f.wait_for(0s) != std::future_status::ready) co_await testing::sleep_for(1ms);
    out.push_back(f.get());
  }
  co_return out;
}

TEST(WebSocketWorkerTest, OneMessageIsInFlightAndAcknowledgementsComeInOrder) {
  NetRuntime rt;
  Worker w(rt);
  auto results = std::async(std::launch::async, [&] { return run(rt, send_all(&*w.send, 5)); });
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(testing::eventually([&] { return w.stream->started_writes.load() == i + 1; }));
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(w.stream->started_writes.load(), i + 1);  // the next write waits for this one
    w.stream->answer_write({});
  }
  for (const Result<void>& r : results.get()) EXPECT_TRUE(r);
  EXPECT_EQ(w.stream->written(), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
  // The send object gone and its queue written out, the worker ends.
  w.send.reset();
  ASSERT_EQ(w.ended.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(w.ended.get());
  // Its end closes the incoming queue too.
  Result<Message> after = run(rt, w.receive->receive());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "connection closed");
}

// A sender that kept its bytes finds itself their only owner once its write is answered, written
// or failed, so that it can build its next message in their room.
TEST(WebSocketWorkerTest, AWriteLetsGoOfItsBytesBeforeItsSenderIsAnswered) {
  NetRuntime rt;
  Worker w(rt);
  for (const bool fails : {false, true}) {
    auto bytes = std::make_shared<std::string>("payload");
    auto sent = std::async(std::launch::async, [&] {
      return run(rt, w.send->send(Message::binary(Payload(bytes))));
    });
    ASSERT_TRUE(testing::eventually(
        [&] { return w.stream->started_writes.load() == (fails ? 2 : 1); }));
    w.stream->answer_write(fails ? error_code(asio::error::broken_pipe) : error_code{});
    EXPECT_EQ(static_cast<bool>(sent.get()), !fails);
    EXPECT_EQ(bytes.use_count(), 1);
  }
}

TEST(WebSocketWorkerTest, AFailedWriteAnswersItsSenderAndEveryQueuedSenderAtOnce) {
  NetRuntime rt;
  Worker w(rt);
  const MetricSnapshot before;
  auto results = std::async(std::launch::async, [&] { return run(rt, send_all(&*w.send, 6)); });
  ASSERT_TRUE(testing::eventually(
      [&] { return w.stream->started_writes.load() == 1 && w.out->len() == 5; }));
  w.stream->answer_write(asio::error::broken_pipe);
  ASSERT_EQ(results.wait_for(2s), std::future_status::ready);  // nobody waits for a time-out
  const std::vector<Result<void>> r = results.get();
  ASSERT_FALSE(r[0]);
  EXPECT_EQ(r[0].error().message(), "failed to flush a message through the websocket");
  EXPECT_TRUE(r[0].error().has_cause());
  for (std::size_t i = 1; i < r.size(); ++i) {
    ASSERT_FALSE(r[i]);
    EXPECT_EQ(r[i].error().message(), "connection closed") << i;
  }
  // Later sends are refused, and the poisoning is counted once.
  Result<void> later = run(rt, w.send->send(Message::binary(std::string("x"))));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "connection closed");
  EXPECT_EQ(before.delta(NetMetric::kWsPoisonSend), 1u);
  EXPECT_EQ(w.stream->started_writes.load(), 1);
  // The receive side is still served.
  w.stream->deliver("still here", true);
  Result<Message> m = run(rt, w.receive->receive());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, Message::Kind::kText);
  EXPECT_EQ(m->view(), "still here");
}

TEST(WebSocketWorkerTest, AReadErrorIsDeliveredOnceThenConnectionClosed) {
  NetRuntime rt;
  Worker w(rt);
  const MetricSnapshot before;
  w.stream->deliver(std::string("\x00\x01", 2));
  w.stream->fail_read(asio::error::eof);
  Result<Message> first = run(rt, w.receive->receive());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, Message::Kind::kBinary);
  EXPECT_EQ(first->size(), 2u);
  Result<Message> end = run(rt, w.receive->receive());
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "failed to read a message from the websocket");
  EXPECT_EQ(end.error().cause().message(), "the websocket has been closed");
  Result<Message> after = run(rt, w.receive->receive());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "connection closed");
  EXPECT_EQ(before.delta(NetMetric::kWsPoisonRecv), 1u);
  EXPECT_EQ(w.stream->started_reads.load(), 2);
}

TEST(WebSocketWorkerTest, ReadingStopsWhileAHundredMessagesAreUndelivered) {
  NetRuntime rt;
  Worker w(rt);
  for (int i = 0; i < 150; ++i) w.stream->deliver("r" + std::to_string(i));
  ASSERT_TRUE(testing::eventually([&] { return w.in->len() == 100; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(w.in->len(), 100u);
  EXPECT_LE(w.stream->started_reads.load(), 101);
  for (int i = 0; i < 150; ++i) {
    Result<Message> m = run(rt, w.receive->receive());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->view(), "r" + std::to_string(i));
  }
  // With the receive object gone, the worker ends when it next has something to deliver.
  w.receive.reset();
  w.stream->deliver("nobody takes this");
  ASSERT_EQ(w.ended.wait_for(2s), std::future_status::ready);
}

TEST(WebSocketWorkerTest, BeforeTheHandshakeEndsOnlySmallMessagesAreReadAndThenNothing) {
  NetRuntime rt;
  auto gate = std::make_shared<HandshakeGate>(1);
  Worker w(rt, gate);
  ASSERT_TRUE(testing::eventually([&] { return w.stream->started_reads.load() == 1; }));
  EXPECT_EQ(w.stream->read_max, kHandshakeMessageBytes);
  w.stream->deliver("request", true);
  w.stream->deliver("more");
  ASSERT_TRUE(run(rt, w.receive->receive()));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(w.stream->started_reads.load(), 1);  // waits for the gate
  gate->open();
  ASSERT_TRUE(testing::eventually([&] { return w.stream->started_reads.load() >= 2; }));
  EXPECT_EQ(w.stream->read_max, kMaxMessageBytes);
  Result<Message> more = run(rt, w.receive->receive());
  ASSERT_TRUE(more);
  EXPECT_EQ(more->view(), "more");
}

// The bounded forms behind a connection's time-outs: a wait ends at its deadline, a ready
// operation completes whatever its deadline, a message queued before its sender's deadline is
// still written, a shorter deadline after a longer one is kept, and two waits at once both end.
TEST(WebSocketWorkerTest, BoundedSendsAndReceivesEndAtTheirDeadlines) {
  NetRuntime rt;
  Worker w(rt);
  // A wait is timed from the moment its deadline was set: the operation is made, and its deadline
  // taken, before `timed` runs it, and a busy machine may pause the test in between.
  SteadyTime deadline_set{};
  const auto after = [&deadline_set](std::chrono::milliseconds d) {
    deadline_set = std::chrono::steady_clock::now();
    return std::optional<SteadyTime>(deadline_set + d);
  };
  const auto timed = [&](auto&& task) {
    auto r = run(rt, std::move(task));
    return std::pair(std::move(r), std::chrono::steady_clock::now() - deadline_set);
  };

  // Nothing arrives: none once the deadline passed, not long after.
  auto [none, waited] = timed(w.receive->receive_until(after(30ms)));
  EXPECT_FALSE(none);
  EXPECT_GE(waited, 30ms);
  EXPECT_LT(waited, 2s);

  // A message already there is taken under a deadline that has passed.
  w.stream->deliver("ready", true);
  ASSERT_TRUE(testing::eventually([&] { return w.in->len() == 1; }));
  std::optional<Result<Message>> ready = run(rt, w.receive->receive_until(after(0ms)));
  ASSERT_TRUE(ready && *ready);
  EXPECT_EQ((*ready)->view(), "ready");

  // A long wait that ends early leaves its timer for later; a shorter deadline still holds.
  std::thread feeder([&] {
    std::this_thread::sleep_for(20ms);
    w.stream->deliver("late");
  });
  auto [late, late_wait] = timed(w.receive->receive_until(after(10'000ms)));
  feeder.join();
  ASSERT_TRUE(late && *late);
  EXPECT_EQ((*late)->view(), "late");
  EXPECT_LT(late_wait, 2s);
  auto [short_none, short_wait] = timed(w.receive->receive_until(after(30ms)));
  EXPECT_FALSE(short_none);
  EXPECT_LT(short_wait, 2s);

  // Without a deadline the wait is for the message alone.
  w.stream->deliver("unbounded");
  std::optional<Result<Message>> unbounded = run(rt, w.receive->receive_until(std::nullopt));
  ASSERT_TRUE(unbounded && *unbounded);
  EXPECT_EQ((*unbounded)->view(), "unbounded");

  // Two receives at once: one uses the kept waiter, the other its own; both get a message.
  const Executor ex = rt.strand();
  auto first = asio::co_spawn(ex, w.receive->receive_until(after(5'000ms)), asio::use_future);
  auto second = asio::co_spawn(ex, w.receive->receive_until(after(5'000ms)), asio::use_future);
  w.stream->deliver("one");
  w.stream->deliver("two");
  ASSERT_EQ(first.wait_for(2s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(2s), std::future_status::ready);
  std::optional<Result<Message>> a = first.get(), b = second.get();
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ(std::set<std::string>({std::string((*a)->view()), std::string((*b)->view())}),
            (std::set<std::string>{"one", "two"}));

  // A write that is not answered in time: none, yet the message stays queued and is written.
  auto [unsent, send_wait] =
      timed(w.send->send_until(Message::binary(std::string("s0")), after(30ms)));
  EXPECT_FALSE(unsent);
  EXPECT_GE(send_wait, 30ms);
  EXPECT_LT(send_wait, 2s);
  w.stream->answer_write({});
  auto next = asio::co_spawn(
      ex, w.send->send_until(Message::binary(std::string("s1")), after(5'000ms)), asio::use_future);
  ASSERT_TRUE(testing::eventually([&] { return w.stream->started_writes.load() == 2; }));
  w.stream->answer_write({});
  ASSERT_EQ(next.wait_for(2s), std::future_status::ready);
  std::optional<Result<void>> sent = next.get();
  ASSERT_TRUE(sent);
  EXPECT_TRUE(*sent);
  EXPECT_EQ(w.stream->written(), (std::vector<std::string>{"s0", "s1"}));

  // A closed connection answers at once, not at the deadline.
  w.send.reset();
  ASSERT_EQ(w.ended.wait_for(2s), std::future_status::ready);
  auto [closed, closed_wait] = timed(w.receive->receive_until(after(10'000ms)));
  ASSERT_TRUE(closed);
  ASSERT_FALSE(*closed);
  EXPECT_EQ(closed->error().message(), "connection closed");
  EXPECT_LT(closed_wait, 2s);
}

}  // namespace
}  // namespace oskel::net
