// The connection server: established connections reach the handler their request names, also
// several at once; every accepted connection ends in exactly one outcome counter; the listener
// survives silent, slow and hostile peers (on 127.x addresses, bounded in count and time), the
// handshakes in progress are bounded, and only a failing listener ends a run.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <random>

#include "oskel/net/client/open_connection.h"
#include "oskel/net/connection/handshake.h"
#include "oskel/net/server/connection_server.h"
#include "oskel/testing/sanitizer_slowdown.h"
#include "support/net_test_support.h"

namespace oskel::net {
namespace {

using namespace std::chrono_literals;
using oskel::testing::kThreadSanitizerSlowdown;
using oskel::testing::slowed;
using testing::EventCapture;
using testing::MetricSnapshot;
using testing::RawSocket;
using testing::run;

// Used by the servers here and by the clients that open_connection makes, so those clients pass
// the signature check. The raw-socket peers send a fixed signature instead.
const AuthenticationKey kKey(std::string_view("server-test-key"));
constexpr u128 kServerId = 0x5E;

WebSocketConnector connector() {
  return WebSocketConnector(Timeout::seconds(5), CancellationToken(), false);
}

// The sum of the counters of which every accepted connection counts exactly one.
std::uint64_t ended(const MetricSnapshot& s) {
  // kIncomingEstablished is left out on purpose. An established connection later adds to
  // kIncomingCompleted or kIncomingCompletedErr, so including it would count that connection
  // twice.
  return s.delta(NetMetric::kIncomingNotEstablishedErr) +
         s.delta(NetMetric::kIncomingNotEstablishedInvalidKey) +
         s.delta(NetMetric::kIncomingNotEstablishedVersion) +
         s.delta(NetMetric::kIncomingNotEstablishedUnknownProtocol) +
         s.delta(NetMetric::kIncomingCompleted) + s.delta(NetMetric::kIncomingCompletedErr);
}

// A handler that names itself in its reply.
Task<Result<void>> reply_with_name(std::string name, Connection c) {
  // The handler speaks second: it waits for one message before it replies, so a client that sends
  // nothing gets no name. The name and the connection are taken by value and so live in the
  // coroutine frame across the suspensions.
  Result<Message> m = co_await c.receive();
  if (!m) co_return fail(std::move(m.error()));
  co_return co_await c.send(Message::text(name));
}
ConnectionHandler named(std::string name) {
  // The lambda only calls the coroutine and hands it a copy of the name, so no capture is used
  // after a suspension.
  return {name, [name](Connection c) { return reply_with_name(name, std::move(c)); }};
}

// Performs one whole exchange as a client: open, send "?", read one reply. The first error ends it
// and is returned. The strings are taken by value because the task may run after the caller's
// temporaries are gone, as it does when spawned with `p` converted to a string.
Task<Result<std::string>> ask(std::string uri, std::string protocol) {
  Result<Connection> c =
      co_await open_connection(connector(), std::move(uri), std::move(protocol), kKey, 1);
  if (!c) co_return fail(std::move(c.error()));
  if (Result<void> s = co_await c->send(Message::text("?")); !s)
    co_return fail(std::move(s.error()));
  Result<Message> m = co_await c->receive();
  if (!m) co_return fail(std::move(m.error()));
  // Copies the text out, since the view refers to the message, which dies with this coroutine.
  co_return std::string(m->view());
}

struct Server {
  std::optional<testing::LoopbackServer> loopback;
  // The runtime is taken by reference and must outlive this object. The tests declare it first, so
  // it is destroyed last.
  Server(NetRuntime& rt, const ListenEndpoint& endpoint, ConnectionServer server) {
    loopback.emplace(rt, std::move(server), testing::uri_of(endpoint, "ws"));
  }
  const std::string& uri() const { return loopback->uri; }
};

// Reads the running server's own count, which lets a test wait for silent peers to be accepted
// although they cause no other visible effect.
std::size_t handshakes_of(const Server& s) { return s.loopback->server->handshakes_in_progress(); }

// The time-out is the one that silent or slow peers run into, so tests that depend on when a peer
// is dropped pass their own value.
ConnectionServer server_for(const ListenEndpoint& endpoint, Timeout timeout = Timeout::seconds(5)) {
  return ConnectionServer::for_endpoint(endpoint, kKey, kServerId, CancellationToken(), timeout);
}

TEST(ConnectionServerTest, EachChannelReachesItsOwnHandlerAndALaterRegistrationReplaces) {
  NetRuntime rt(NetRuntime::Options{4, 4});
  const ListenEndpoint endpoint = testing::free_plain_endpoint();
  ConnectionServer s = server_for(endpoint)
                           .add_handler("snapshots", named("first snapshots"))
                           .add_handler("vertexes", named("vertexes"))
                           .add_handler("edges", named("edges"))
                           .add_handler("snapshots", named("snapshots"));
  // Four registrations under three names leave three handlers. This is checked before the server
  // is moved from on the next line.
  EXPECT_EQ(s.handlers().size(), 3u);
  testing::LoopbackServer server(rt, std::move(s), testing::uri_of(endpoint, "ws"));
  const MetricSnapshot before;
  std::vector<std::future<Result<std::string>>> answers;
  for (const char* p : {"vertexes", "edges", "snapshots"}) {
    // The clients are spawned before any is waited for, so their connections can overlap. The
    // futures are stored in spawn order, which makes the comparison below independent of which one
    // finishes first.
    answers.push_back(asio::co_spawn(rt.strand(), ask(server.uri, p), asio::use_future));
  }
  std::vector<std::string> got;
  for (auto& a : answers) {
    // A bounded wait turns a hang into a test failure, where get() alone would block for good.
    ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
    Result<std::string> r = a.get();
    ASSERT_TRUE(r) << r.error().full_message();
    got.push_back(*r);
  }
  // The answer "snapshots" instead of "first snapshots" is the proof that the later registration
  // won.
  EXPECT_EQ(got, (std::vector<std::string>{"vertexes", "edges", "snapshots"}));
  // Polled because the client may have its answer before the server has seen the handler return
  // and counted it.
  ASSERT_TRUE(
      testing::eventually([&] { return before.delta(NetMetric::kIncomingCompleted) == 3; }));
  EXPECT_EQ(before.delta(NetMetric::kIncomingEstablished), 3u);
  // Three completions already account for a sum of three, so no connection was counted under a
  // second outcome.
  EXPECT_EQ(ended(before), 3u);
}

// Waits until `n` connections are inside at once, then fails or succeeds.
struct Rendezvous {
  // `inside` falls again when a connection leaves, while `most` only rises. A waiter that looks
  // late can therefore still learn from `most` that two were present together.
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
};
Task<Result<void>> meet(Rendezvous* r, bool succeed, Connection c) {
  // fetch_add returns the value before the addition, so one is added to include this connection.
  const int now = r->inside.fetch_add(1) + 1;
  int most = r->most.load();
  // Raises the maximum without a lock. A failed exchange reloads `most` with the current value, so
  // the loop ends once this thread has stored its count or another has stored one at least as
  // large.
  while (now > most && !r->most.compare_exchange_weak(most, now)) {}
  // Gives up after 200 sleeps of 5 ms, about one second. If connections were served one after the
  // other, the first would leave alone and `most` would stay at 1, failing the test instead of
  // hanging it.
  for (int i = 0; i < 200 && r->most.load() < 2; ++i) co_await testing::sleep_for(5ms);
  r->inside.fetch_sub(1);
  (void)c;
  if (!succeed) co_return fail(Error::generic("the handler gave up"));
  co_return Result<void>{};
}

TEST(ConnectionServerTest, AHandlerServesConnectionsAtOnceAndItsOutcomeIsCounted) {
  NetRuntime rt(NetRuntime::Options{4, 4});
  EventCapture events;
  // Declared before the server so that it is destroyed after it: the handlers keep a pointer to
  // it.
  Rendezvous rv;
  const ListenEndpoint endpoint = testing::free_plain_endpoint();
  ConnectionServer s =
      server_for(endpoint)
          .add_handler("ok", {"ok", [&rv](Connection c) { return meet(&rv, true, std::move(c)); }})
          .add_handler("bad",
                       {"bad", [&rv](Connection c) { return meet(&rv, false, std::move(c)); }});
  testing::LoopbackServer server(rt, std::move(s), testing::uri_of(endpoint, "ws"));
  const MetricSnapshot before;
  auto a = asio::co_spawn(rt.strand(), open_connection(connector(), server.uri, "ok", kKey, 1),
                          asio::use_future);
  auto b = asio::co_spawn(rt.strand(), open_connection(connector(), server.uri, "bad", kKey, 2),
                          asio::use_future);
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
  Result<Connection> ca = a.get(), cb = b.get();
  ASSERT_TRUE(ca) << ca.error().full_message();
  ASSERT_TRUE(cb) << cb.error().full_message();
  // Opening a connection ends with the handshake, while the handlers may still be waiting for each
  // other. The outcomes therefore have to be polled for.
  ASSERT_TRUE(testing::eventually([&] { return ended(before) == 2; }));
  EXPECT_EQ(rv.most.load(), 2);
  EXPECT_EQ(before.delta(NetMetric::kIncomingCompleted), 1u);
  EXPECT_EQ(before.delta(NetMetric::kIncomingCompletedErr), 1u);
  // The event is waited for separately, as the counter having moved does not show that the event
  // has been captured.
  ASSERT_TRUE(testing::eventually(
      [&] { return !events.with_template("network task {description} failed").empty(); }));
  const auto failed = events.with_template("network task {description} failed");
  EXPECT_EQ(*failed[0].property("description"), "handle incoming connection");
  // The handler's own text follows a prefix that tells a handler failure apart from a failure of
  // the connection.
  EXPECT_EQ(*failed[0].property("err"), "connection handler failed: the handler gave up");
}

TEST(ConnectionServerTest, AnAcceptorThatCannotBeMadeFailsTheRun) {
  NetRuntime rt;
  EventCapture events;
  const MetricSnapshot before;
  ConnectionServer s(
      [](const Executor&) -> Result<WebSocketAcceptor> {
        // The factory fails on every call, so no run of the service gets as far as accepting.
        return fail(Error::generic("no such address"));
      },
      kKey, kServerId);
  {
    CancellationToken token;
    ServiceHandle h = start_server_acceptor_service(
        rt.strand(), std::make_shared<const ConnectionServer>(std::move(s)), token);
    // At least one, not exactly one: the service may have been restarted and have failed again
    // before the counter is read.
    ASSERT_TRUE(
        testing::eventually([&] { return before.delta(NetMetric::kServiceRestartErr) >= 1; }));
    // Stops the service and waits for that to finish before the captured events are examined.
    run(rt, stop_service(std::move(h)));
  }
  const auto failed = events.with_template("network service {description} failed");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(*failed[0].property("description"), "server acceptor");
  // The factory's error comes with a prefix that says which step failed.
  EXPECT_EQ(*failed[0].property("err"), "could not create connection acceptor: no such address");
}

TEST(ConnectionServerTest, AFailingListenerEndsTheRunAndTheNextRunBindsAgain) {
  NetRuntime rt;
  const ListenEndpoint endpoint = testing::free_plain_endpoint();
  // Shared because the factory moves into the server along with its captures, while the test goes
  // on reading the count.
  auto calls = std::make_shared<std::atomic<int>>(0);
  ConnectionServer s(
      [calls, endpoint](const Executor& ex) -> Result<WebSocketAcceptor> {
        // fetch_add returns the old value, so 0 selects the first call alone. Later calls take the
        // working path below.
        if (calls->fetch_add(1) == 0) {
          // A listener that was never put into the listening state: accepting fails.
          asio::ip::tcp::acceptor broken(new_strand(ex));
          broken.open(asio::ip::tcp::v4());
          return WebSocketAcceptor(
              std::move(broken), AcceptSettings{nullptr, CancellationToken(), Timeout::seconds(5)});
        }
        return bind_acceptor(ex, endpoint, CancellationToken(), Timeout::seconds(5));
      },
      kKey, kServerId);
  // add_handler is called on the moved server, and its result is assigned back to the same
  // variable.
  s = std::move(s).add_handler("edges", named("edges"));
  const MetricSnapshot before;
  testing::LoopbackServer server(rt, std::move(s), testing::uri_of(endpoint, "ws"));
  // A second call of the factory means that the first run has ended and the next has begun.
  ASSERT_TRUE(testing::eventually([&] { return calls->load() >= 2; }));
  // The failed accept is counted once, and the broken listener is not tried over and over within
  // the run.
  EXPECT_EQ(before.delta(NetMetric::kIncomingNotEstablishedErr), 1u);
  EXPECT_EQ(before.delta(NetMetric::kServiceRestartErr), 0u);  // a clean end, restarted at once
  // An answer here shows that the restarted run listens on the real endpoint and still has the
  // handler.
  Result<std::string> r = run(rt, ask(server.uri, "edges"));
  EXPECT_TRUE(r) << r.error().full_message();
}

TEST(ConnectionServerTest, BindingFailsWithItsEventsAndARefusedIdentityBindsNothing) {
  NetRuntime rt;
  EventCapture events;
  const ListenEndpoint endpoint = testing::free_plain_endpoint();
  CancellationToken token;
  // `first` has to stay alive, as it holds the port that makes the second bind fail.
  Result<WebSocketAcceptor> first = bind_acceptor(rt.executor(), endpoint, token);
  ASSERT_TRUE(first);
  Result<WebSocketAcceptor> second = bind_acceptor(rt.executor(), endpoint, token);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "failed to bind TCP listener on " + endpoint.address().to_string());
  // The message names the address, and the reason for the failure is kept as the cause.
  ASSERT_TRUE(second.error().has_cause());
  const auto bind_events = events.with_template("the node failed to bind {listen_addr}");
  ASSERT_EQ(bind_events.size(), 1u);
  EXPECT_EQ(bind_events[0].level, EventLevel::kError);
  EXPECT_EQ(bind_events[0].target, "oskelnet::transport::websockets");
  EXPECT_EQ(*bind_events[0].property("listen_addr"), endpoint.address().to_string());
  EXPECT_EQ(events.with_template("listening at {listen_addr}").size(), 1u);
  // Two here against one "listening" event: the TLS choice is reported before the bind is tried,
  // so the failed attempt reports it too.
  EXPECT_EQ(events.with_template("configuring the listener without TLS").size(), 2u);

  // An identity whose key does not belong to its certificate.
  events.clear();
  // Only the identity of this endpoint is used. Its port is never bound, because the mismatched
  // endpoint below takes the address of the free one.
  Result<ListenEndpoint> tls = parse_listen_endpoint("wss://127.0.0.1:1", testing::test_pki().pfx,
                                                     testing::test_pki().password);
  ASSERT_TRUE(tls);
  X509* cert = tls->identity()->certificate();
  // Another reference is needed because the same certificate goes into a second TlsIdentity while
  // `tls` still holds it.
  X509_up_ref(cert);
  // The freshly generated key has no relation to the certificate, which is what the acceptor must
  // notice.
  const ListenEndpoint mismatched =
      ListenEndpoint::tls(endpoint.address(), TlsIdentity(cert, EVP_EC_gen("P-256"), nullptr));
  // Overwriting the result destroys the acceptor inside it. With the port free again, the refusal
  // below cannot be put down to an address in use.
  first = fail(Error::generic("released"));  // the first listener goes
  Result<WebSocketAcceptor> refused = bind_acceptor(rt.executor(), mismatched, token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "failed to create TLS acceptor");
  EXPECT_EQ(events.with_template("configuring the listener with TLS").size(), 1u);
  EXPECT_TRUE(events.with_template("listening at {listen_addr}").empty());
  // Neither a "listening" nor a "failed to bind" event, so the identity was refused before any
  // bind was tried. The events were cleared earlier, which limits these counts to this one call.
  EXPECT_TRUE(events.with_template("the node failed to bind {listen_addr}").empty());
}

TEST(ConnectionServerTest, ASilentClientDelaysNobodyAndTheHandshakesInProgressAreBounded) {
  NetRuntime rt(NetRuntime::Options{2, 2});
  const ListenEndpoint endpoint = testing::free_plain_endpoint();
  // The numbers depend on each other: the grace of 20 s is longer than the 3 s time-out (both
  // before any scaling), so a silent peer here loses its place by timing out and not to a
  // newcomer.
  Server server(rt, endpoint,
                server_for(endpoint, Timeout::seconds(3 * kThreadSanitizerSlowdown))
                    .with_handshake_limit(3)
                    // Places younger than this are not taken from their holders.
                    .with_eviction_grace(std::chrono::seconds(20))
                    .add_handler("edges", named("edges")));
  const MetricSnapshot before;
  // Connects and writes nothing, so it holds a handshake place until the server gives up on it.
  auto silent = RawSocket::connect(endpoint.address());
  ASSERT_TRUE(silent);
  // Gives the server time to accept the silent peer first. Otherwise the client could be served
  // before there was anything to delay it.
  std::this_thread::sleep_for(20ms);
  const auto start = std::chrono::steady_clock::now();
  Result<std::string> r = run(rt, ask(server.uri(), "edges"));
  ASSERT_TRUE(r) << r.error().full_message();
  // If handshakes were taken one at a time, the client would wait out the silent peer's 3 s.
  // Finishing within 2 s shows that it did not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, slowed(2s));  // before the time-out

  // Three silent peers fill the handshake places: a fourth is closed at once and counted.
  auto second = RawSocket::connect(endpoint.address());
  // The finished client has given its place back, so the first silent peer and these two make up
  // the limit of three.
  auto third = RawSocket::connect(endpoint.address());
  ASSERT_TRUE(second && third);
  // Lets the server accept the three before the fourth arrives, so that the fourth is the one
  // turned away.
  std::this_thread::sleep_for(50ms);
  auto fourth = RawSocket::connect(endpoint.address());
  ASSERT_TRUE(fourth);
  std::string nothing;
  EXPECT_TRUE(fourth->read_until_closed(nothing, 2s));
  // Only the fourth peer so far. The three silent ones still have their handshakes open.
  EXPECT_EQ(before.delta(NetMetric::kIncomingNotEstablishedErr), 1u);
  // When the silent ones time out, their places come back.
  ASSERT_TRUE(testing::eventually(
      [&] { return before.delta(NetMetric::kIncomingNotEstablishedErr) == 4; }, slowed(8s)));
  // The count of 4 is the refused peer plus three time-outs. This client then needs one of the
  // places they gave up.
  EXPECT_TRUE(run(rt, ask(server.uri(), "edges")));
}

// A peer of the test's own on the raw socket.
enum class Hostile {
  // The first three kinds write straight after connecting. The others first go through the upgrade
  // and the challenge, so their fault is met in a frame or in the record inside it.
  kRandomBytes,
  kCutUpgrade,
  kTlsHello,
  kUnmaskedFrame,
  kReservedBits,
  kCutFrame,
  kOversized,
  kBinaryRequest,
  kCutRecord,
  kCorruptRecord
};

// Brings the raw socket to the point where the server expects the handshake request. The result is
// the challenge text, or an empty string when the write fails or no frame arrives. The callers
// here ignore it and need only the bytes consumed.
std::string upgraded_and_challenged(RawSocket& s) {
  if (!s.write(testing::opening_request())) return "";
  // Exactly the length of the reply has to be read, because the challenge frame follows directly
  // and read_server_frame must start at its first byte.
  const std::string reply = s.read(129);  // the 101 reply for the sample key
  auto challenge = testing::read_server_frame(s);
  return challenge ? challenge->second : "";
}

// Plays one peer from connect to close. `cut` varies the length or position of the damage, and
// each kind reduces it to its own range, so any value is acceptable.
void attack(const SocketAddressV4& address, Hostile kind, std::size_t cut, std::mt19937& rng) {
  auto s = RawSocket::connect(address);
  // Returns without reaching the server, so no outcome is counted for this peer.
  if (!s) return;
  // The signature is a constant and takes no account of the challenge just read, so even the
  // undamaged text does not get a peer in.
  const std::string request =
      R"({"version":1,"protocol":"edges","instance_id":1,"signature":"JGFyZ29uMmlkJHY9MTkkbT0xOTQ1Nix0PTIscD0xJHg","client_nonce":"QUFFQ0F3UUZCZ2NJQ1FvTERBME9Edw"})";
  switch (kind) {
    case Hostile::kRandomBytes: {
      // Between 64 and 263 bytes. A cut of 136 gives 200.
      std::string junk(64 + cut % 200, '\0');
      for (char& c : junk) c = static_cast<char>(rng());
      s->write(junk);
      break;
    }
    // A prefix of 0 to 119 bytes: a cut of 136 sends the first 16.
    case Hostile::kCutUpgrade: s->write(testing::opening_request().substr(0, cut % 120)); break;
    case Hostile::kTlsHello:
      // The length is passed explicitly because the literal contains zero bytes. Without it the
      // string would end after three bytes.
      s->write(std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11));
      break;
    case Hostile::kUnmaskedFrame:
      upgraded_and_challenged(*s);
      // WebSocket requires a client to mask its frames, so the server has to refuse this one
      // although its content is readable.
      s->write(testing::client_frame(0x81, request, /*masked=*/false));
      break;
    case Hostile::kReservedBits:
      upgraded_and_challenged(*s);
      // 0xF1 is the 0x81 of an ordinary final text frame with the three reserved bits, 0x70, set
      // as well.
      s->write(testing::client_frame(0xF1, request));
      break;
    case Hostile::kCutFrame:
      upgraded_and_challenged(*s);
      // From 1 to 40 bytes of a valid frame, never none: a cut of 136 sends 17. The server is left
      // waiting for the remainder of the frame.
      s->write(testing::client_frame(0x81, request).substr(0, 1 + cut % 40));
      break;
    case Hostile::kOversized:
      upgraded_and_challenged(*s);
      // 71,680 bytes of payload in one binary frame, which puts size as well as kind out of line.
      s->write(testing::client_frame(0x82, std::string(70 * 1024, 'o')));
      break;
    case Hostile::kBinaryRequest:
      upgraded_and_challenged(*s);
      // The same text as a proper request. Only the frame kind is wrong.
      s->write(testing::client_frame(0x82, request));
      break;
    case Hostile::kCutRecord:
      upgraded_and_challenged(*s);
      // Unlike kCutFrame, the frame is complete and the JSON inside it is short. The remainder
      // keeps the length below the full size, and 0 gives an empty text message.
      s->write(testing::client_frame(0x81, request.substr(0, cut % request.size())));
      break;
    case Hostile::kCorruptRecord: {
      upgraded_and_challenged(*s);
      std::string bad = request;
      // XOR with a value other than zero always changes the byte, and the remainder keeps the
      // index inside the text.
      bad[cut % bad.size()] = static_cast<char>(bad[cut % bad.size()] ^ 0x5A);
      s->write(testing::client_frame(0x81, bad));
      break;
    }
  }
  // Closes only the sending side. The server sees the end of input and need not wait out its
  // time-out for missing bytes, while its reply can still be read.
  s->shutdown_write();
  // Reads until the server closes, for up to 3 s. That is longer than the 2 s time-out of the
  // server under attack, so a peer normally leaves after the server has dealt with it.
  std::string rest;
  (void)s->read_until_closed(rest, 3s);
}

TEST(ConnectionServerTest, HostilePeersGetCountedErrorsAndTheListenerStaysUp) {
  NetRuntime rt(NetRuntime::Options{4, 2});
  const ListenEndpoint endpoint = testing::free_plain_endpoint();
  Server server(rt, endpoint,
                server_for(endpoint, Timeout::seconds(2)).add_handler("edges", named("edges")));
  const MetricSnapshot before;
  // Must stay the same text as in attack(). The lengths generated from it below run from 0 to one
  // less than its size, so the remainder taken there leaves them unchanged and each cut is tried
  // once.
  const std::string request_text =
      R"({"version":1,"protocol":"edges","instance_id":1,"signature":"JGFyZ29uMmlkJHY9MTkkbT0xOTQ1Nix0PTIscD0xJHg","client_nonce":"QUFFQ0F3UUZCZ2NJQ1FvTERBME9Edw"})";
  std::vector<std::pair<Hostile, std::size_t>> plan;
  for (std::size_t i = 0; i < 20; ++i) {
    for (Hostile h : {Hostile::kRandomBytes, Hostile::kCutUpgrade, Hostile::kTlsHello,
                      Hostile::kUnmaskedFrame, Hostile::kReservedBits, Hostile::kCutFrame,
                      Hostile::kOversized, Hostile::kBinaryRequest, Hostile::kCorruptRecord}) {
      // Twenty rounds of nine kinds give 180 entries, with cuts 3, 10, 17 and so on up to 136.
      // kCutRecord is not among them because it gets its own entries below.
      plan.emplace_back(h, i * 7 + 3);
    }
  }
  // The handshake record cut at every byte.
  for (std::size_t n = 0; n < request_text.size(); ++n) plan.emplace_back(Hostile::kCutRecord, n);
  // Guards the size of the plan: 180 entries plus one for each byte of the request, so a request
  // shorter than 120 bytes would fail here.
  ASSERT_GE(plan.size(), 300u);

  const auto start = std::chrono::steady_clock::now();
  // Hands out the plan. Each `next++` yields a different index, so an entry goes to exactly one
  // thread, and a thread stops at its first index past the end.
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> attackers;
  for (int t = 0; t < 8; ++t) {
    attackers.emplace_back([&, t] {
      // A fixed seed per thread makes its byte sequence repeatable, although which entries a
      // thread picks up depends on timing.
      std::mt19937 rng(static_cast<unsigned>(t));
      for (std::size_t i = next++; i < plan.size(); i = next++)
        attack(endpoint.address(), plan[i].first, plan[i].second, rng);
    });
  }
  // After the joins no further peer can connect, so the sum of outcomes can settle at its final
  // value.
  for (auto& a : attackers) a.join();
  ASSERT_TRUE(testing::eventually([&] { return ended(before) == plan.size(); }, 20s))
      << ended(before) << " of " << plan.size();
  // Nearly all fail as errors; a corrupted record may still read, and is then refused for its
  // signature, version or protocol. None is established.
  EXPECT_GT(before.delta(NetMetric::kIncomingNotEstablishedErr), plan.size() * 9 / 10);
  EXPECT_EQ(before.delta(NetMetric::kIncomingEstablished), 0u);
  // With nobody established, no handler may have run either, whether it succeeded or failed.
  EXPECT_EQ(
      before.delta(NetMetric::kIncomingCompleted) + before.delta(NetMetric::kIncomingCompletedErr),
      0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // Still listening, and still authenticating.
  Result<std::string> r = run(rt, ask(server.uri(), "edges"));
  EXPECT_TRUE(r) << r.error().full_message();
}

}  // namespace
}  // namespace oskel::net

namespace oskel::net {
namespace {

// Silent peers that hold every handshake place give way to a newer connection once they have
// held their places for the grace, and are closed at the silent limit, well before the operation
// time-out; each closure is counted.
TEST(ConnectionServerTest, SilentPeersGiveWayToNewcomersAndAreClosedAtTheSilentLimit) {
  NetRuntime rt(NetRuntime::Options{2, 2});
  const ListenEndpoint endpoint = testing::free_plain_endpoint();
  // The three times are kept well apart, at 300 ms, 3 s and 20 s before scaling, so the moment of
  // a closure tells whether the grace, the silent limit or the operation time-out caused it.
  Server server(rt, endpoint,
                server_for(endpoint, Timeout::seconds(20 * kThreadSanitizerSlowdown))
                    .with_handshake_limit(3)
                    .with_silent_limit(Timeout::seconds(3 * kThreadSanitizerSlowdown))
                    .with_eviction_grace(300ms)
                    .add_handler("edges", named("edges")));
  const MetricSnapshot before;
  // These are running totals, so later checks compare with the values taken here.
  const HandshakeClosures closed_before = handshake_closures();
  std::vector<RawSocket> silent;
  for (int i = 0; i < 3; ++i) {
    auto s = RawSocket::connect(endpoint.address());
    ASSERT_TRUE(s);
    // Kept in the vector because a socket destroyed at the end of the loop body would close and
    // give up its place.
    silent.push_back(std::move(*s));
    // The pause spaces out the arrivals so that silent[0] is the oldest, which the eviction check
    // below relies on.
    std::this_thread::sleep_for(20ms);
  }
  // Confirms that the limit of three is reached. With a place still free, the newcomer would not
  // need to evict anyone.
  ASSERT_TRUE(testing::eventually([&] { return handshakes_of(server) == 3; }, 2s));
  // Longer than the 300 ms grace, counted from when the last of the three was accepted, so even
  // the youngest may be evicted.
  std::this_thread::sleep_for(400ms);
  // Every place is held for longer than the grace: the newcomer takes the oldest one's.
  const auto start = std::chrono::steady_clock::now();
  Result<std::string> r = run(rt, ask(server.uri(), "edges"));
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, slowed(2s));  // well before the silent limit
  std::string nothing;
  EXPECT_TRUE(silent[0].read_until_closed(nothing, 1s));
  // One newcomer costs one place: the two younger peers are left alone.
  EXPECT_EQ(handshake_closures().evicted - closed_before.evicted, 1u);
  // The other two are closed at the silent limit, not at the operation time-out.
  EXPECT_TRUE(silent[1].read_until_closed(nothing, slowed(5s)));
  EXPECT_TRUE(silent[2].read_until_closed(nothing, slowed(5s)));
  // Waiting for the operation time-out would take 20 s before scaling, so ending within 8 s rules
  // it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, slowed(8s));
  ASSERT_TRUE(testing::eventually(
      [&] { return handshake_closures().silent - closed_before.silent == 2; }, 2s));
  // Each closure is an accepted connection not established.
  EXPECT_EQ(before.delta(NetMetric::kIncomingNotEstablishedErr), 3u);
  // The ask() client is the only one established. The three errors are the evicted peer and the
  // two closed for silence.
  EXPECT_EQ(before.delta(NetMetric::kIncomingEstablished), 1u);
}

// Strangers whose requests each cost a signature check keep the runtime's blocking threads free
// for the node's own work: the checks run on threads of their own.
TEST(ConnectionServerTest, SignatureChecksOfStrangersNeverQueueAheadOfOtherBlockingWork) {
  NetRuntime rt(NetRuntime::Options{2, 2});
  const ListenEndpoint endpoint = testing::free_plain_endpoint();
  Server server(rt, endpoint,
                server_for(endpoint, Timeout::seconds(10)).add_handler("edges", named("edges")));
  // Well formed, so it gets as far as the signature check, where the fixed signature fails and is
  // counted as an invalid key.
  const std::string request =
      R"({"version":1,"protocol":"edges","instance_id":1,"signature":"JGFyZ29uMmlkJHY9MTkkbT0xOTQ1Nix0PTIscD0xJHg","client_nonce":"QUFFQ0F3UUZCZ2NJQ1FvTERBME9Edw"})";
  const MetricSnapshot before;
  // Atomic because eight threads read it while the test thread clears it.
  std::atomic<bool> knocking{true};
  std::vector<std::thread> strangers;
  for (int t = 0; t < 8; ++t) {
    strangers.emplace_back([&] {
      while (knocking) {
        auto s = RawSocket::connect(endpoint.address());
        // Tries again at once, and still ends when the flag is cleared because the loop condition
        // is tested first.
        if (!s) continue;
        upgraded_and_challenged(*s);
        s->write(testing::client_frame(0x81, request));
        std::string rest;
        (void)s->read_until_closed(rest, 3s);
      }
    });
  }
  // Measuring starts only after at least four checks have been refused, so the jobs below run
  // while the strangers are keeping the server busy.
  ASSERT_TRUE(testing::eventually(
      [&] { return before.delta(NetMetric::kIncomingNotEstablishedInvalidKey) >= 4; }, 10s));
  // A job of the node's own while the checks run: it waits for no signature check.
  std::chrono::steady_clock::duration slowest{};
  for (int i = 0; i < 10; ++i) {
    // The second time is read inside the blocking job, so the difference covers the wait for a
    // thread but not the way back to the test.
    const auto asked = std::chrono::steady_clock::now();
    const auto ran = run(rt, run_blocking([] { return std::chrono::steady_clock::now(); }));
    // Keeps the worst of ten jobs, since a single one could happen to fall between two checks.
    slowest = std::max(slowest, ran - asked);
    std::this_thread::sleep_for(20ms);
  }
  knocking = false;
  // The flag is cleared first, or these joins would never return.
  for (auto& s : strangers) s.join();
  EXPECT_LT(slowest, 150ms);
  // Shows that checks were really being made. Without enough of them, the short waits above would
  // prove nothing.
  EXPECT_GE(before.delta(NetMetric::kIncomingNotEstablishedInvalidKey), 8u);
  // Still authenticating the node's own peers.
  EXPECT_TRUE(run(rt, ask(server.uri(), "edges")));
}

}  // namespace
}  // namespace oskel::net
