// The connection handshake on loopback pairs: the server's checks in order (signature, version,
// protocol) with their answers and counters; the client's checks of the challenge and the
// verdict, and of the server's proof that it holds the key too; a silent client timed out; and
// the key never shown anywhere.

#include <gtest/gtest.h>

#include "oskel/net/client/open_connection.h"
#include "oskel/net/connection/handshake.h"
#include "oskel/net/server/connection_server.h"
#include "oskel/std/base64.h"
#include "oskel/std/u128.h"
#include "support/net_test_support.h"

namespace oskel::net {
namespace {

using namespace std::chrono_literals;
using testing::EventCapture;
using testing::MetricSnapshot;
using testing::run;

// Both keys have the same length, so a refusal of the other one cannot come from its length.
const AuthenticationKey kKey(std::string_view("the-shared-cluster-key"));
const AuthenticationKey kOtherKey(std::string_view("the-shared-cluster-kez"));  // one byte off
// The server's proof is computed over its id, so fake_server signs with the same id that it
// reports.
constexpr u128 kServerId = 0xA1;
constexpr u128 kClientId = 0xC1;

// Copies the characters as they are; nothing is decoded, as signatures and nonces travel as text.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Echoes one message back, then ends.
Task<Result<void>> echo_once(Connection c) {
  Result<Message> m = co_await c.receive();
  if (!m) co_return fail(std::move(m.error()));
  co_return co_await c.send(std::move(*m));
}

ConnectionHandler echo_handler(std::string name) { return {std::move(name), echo_once}; }

// A real ConnectionServer on a free loopback port, serving two protocols with the same echo.
// `endpoint` is declared first because the constructor needs it for both the server and the URI.
struct Server {
  ListenEndpoint endpoint = testing::free_plain_endpoint();
  std::optional<testing::LoopbackServer> loopback;

  // Five seconds leaves ordinary handshakes ample time; the silent-client test passes 300 ms
  // instead.
  Server(NetRuntime& rt, AuthenticationKey key, Timeout timeout = Timeout::seconds(5)) {
    CancellationToken tasks;
    ConnectionServer server =
        ConnectionServer::for_endpoint(endpoint, std::move(key), kServerId, tasks, timeout)
            .add_handler("vertexes", echo_handler("vertexes"))
            .add_handler("edges", echo_handler("edges"));
    loopback.emplace(rt, std::move(server), testing::uri_of(endpoint, "ws"));
  }
  const std::string& uri() const { return loopback->uri; }
};

WebSocketConnector connector() {
  return WebSocketConnector(Timeout::seconds(5), CancellationToken(), false);
}

// The arguments are taken by value so that they live in the coroutine's frame across its
// suspensions. A failure at any step becomes the result, so a refused handshake reaches the test
// as the error of open_connection.
Task<Result<std::string>> open_and_echo(WebSocketConnector c, std::string uri, std::string protocol,
                                        AuthenticationKey key) {
  Result<Connection> conn =
      co_await open_connection(c, std::move(uri), std::move(protocol), std::move(key), kClientId);
  if (!conn) co_return fail(std::move(conn.error()));
  Result<void> sent = co_await conn->send(Message::binary(std::string(100'000, 'e')));
  if (!sent) co_return fail(std::move(sent.error()));
  Result<Message> back = co_await conn->receive();
  if (!back) co_return fail(std::move(back.error()));
  // The view points into `back`, which dies with this frame, so the three characters are copied
  // out.
  co_return std::string(back->view().substr(0, 3));
}

TEST(ConnectionHandshakeTest, TheServersChecksAnswerInOrder) {
  NetRuntime rt;
  Server server(rt, kKey);
  struct Case {
    std::string protocol;
    const AuthenticationKey* key;
    std::string message;  // empty: established
    std::string cause;
    NetMetric counted;
  };
  // The third case pins the order: both its key and its protocol are wrong, and it must get 401,
  // not 404. Only the fourth, with the right key, learns that the protocol is unknown.
  const Case cases[] = {
      {"vertexes", &kKey, "", "", NetMetric::kIncomingEstablished},
      {"edges", &kOtherKey, "the authentication key is invalid", "the handshake failed with 401",
       NetMetric::kIncomingNotEstablishedInvalidKey},
      {"X", &kOtherKey, "the authentication key is invalid", "the handshake failed with 401",
       NetMetric::kIncomingNotEstablishedInvalidKey},
      {"X", &kKey, "unknown protocol X", "the handshake failed with 404",
       NetMetric::kIncomingNotEstablishedUnknownProtocol},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, so the deltas below count this handshake alone.
    const MetricSnapshot before;
    Result<std::string> r = run(rt, open_and_echo(connector(), server.uri(), c.protocol, *c.key));
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().full_message();
      EXPECT_EQ(*r, "eee");  // full-sized messages pass once established
      // The server's handler may end after the client already has its echo, hence the polling.
      ASSERT_TRUE(
          testing::eventually([&] { return before.delta(NetMetric::kIncomingCompleted) == 1; }));
    } else {
      ASSERT_FALSE(r) << c.protocol;
      EXPECT_EQ(r.error().message(), c.message);
      // The server's description is the error's message, and the status code is kept as its cause.
      ASSERT_TRUE(r.error().has_cause());
      EXPECT_EQ(r.error().cause().message(), c.cause);
    }
    ASSERT_TRUE(testing::eventually([&] { return before.delta(c.counted) == 1; })) << c.protocol;
    // A refusal by one of the checks has its own counter and must not be counted as a general
    // error too.
    EXPECT_EQ(before.delta(NetMetric::kIncomingNotEstablishedErr), 0u);
  }
}

// A client of the test's own: answers the challenge with `request`, signed with `key`.
Task<Result<HandshakeResponse>> scripted_client(std::string uri, HandshakeRequest request,
                                                AuthenticationKey key) {
  // Connects without open_connection, so a test can send requests which that function would not
  // build and can read the raw response.
  Result<Connection> c = co_await connector().connect(std::move(uri));
  if (!c) co_return fail(std::move(c.error()));
  Result<ChallengeResponse> challenge = co_await receive_message<ChallengeResponse>(c->receiver());
  if (!challenge) co_return fail(std::move(challenge.error()));
  // The signature covers the server's nonce and the instance id, so the challenge has to be read
  // first and instance_id must already be set in `request`.
  Result<std::string> signature =
      compute_handshake_signature(key.bytes(), challenge->nonce, request.instance_id);
  if (!signature) co_return fail(std::move(signature.error()));
  request.signature = bytes_of(*signature);
  // A refusal is still a successful result here: the caller finds it in status_code, not in the
  // error.
  co_return co_await request_message<HandshakeResponse>(*c, request);
}

TEST(ConnectionHandshakeTest, AnotherVersionIsRefusedWithOneWarning) {
  NetRuntime rt;
  Server server(rt, kKey);
  EventCapture events;
  const MetricSnapshot before;
  // The signature stays empty because scripted_client fills it in. The key is right but the
  // protocol is unknown, so the 400 shows that the version is checked before the protocol.
  HandshakeRequest version_two{2, "X", kClientId, {}, std::nullopt};
  Result<HandshakeResponse> r =
      run(rt, scripted_client(server.uri(), std::move(version_two), kKey));
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_EQ(r->status_code, 400u);
  EXPECT_EQ(r->status_description, "unsupported connection version; 1 is required");
  ASSERT_TRUE(testing::eventually(
      [&] { return before.delta(NetMetric::kIncomingNotEstablishedVersion) == 1; }));
  const auto warnings = events.with_template("unsupported connection version");
  // Exactly one: the refusal must not be logged again further up.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, EventLevel::kWarn);
  EXPECT_EQ(warnings[0].target, "oskelnet::server");
  EXPECT_EQ(*warnings[0].property("version"), "2");
  // An older client without a nonce of its own is still served; its 200 carries no proof.
  HandshakeRequest without_nonce{1, "edges", kClientId, {}, std::nullopt};
  Result<HandshakeResponse> old =
      run(rt, scripted_client(server.uri(), std::move(without_nonce), kKey));
  ASSERT_TRUE(old) << old.error().full_message();
  EXPECT_EQ(old->status_code, 200u);
  EXPECT_FALSE(old->proof.has_value());
  // A padded signature fails the read of the request: no answer, counted as an error.
  const MetricSnapshot padded_before;
  Result<Connection> c = run(rt, connector().connect(server.uri()));
  ASSERT_TRUE(c);
  // The challenge is taken off the connection first; otherwise the receive below would return it
  // and look like an answer.
  ASSERT_TRUE(run(rt, receive_message<ChallengeResponse>(c->receiver())));
  // Written by hand, as scripted_client would replace the signature with a computed one.
  ASSERT_TRUE(
      run(rt, c->send(Message::text(
                  R"({"version":1,"protocol":"edges","instance_id":1,"signature":"YWJj=="})"))));
  Result<Message> answer = run(rt, c->receive());
  EXPECT_FALSE(answer);
  EXPECT_EQ(padded_before.delta(NetMetric::kIncomingNotEstablishedErr), 1u);
  // The request was never read as a whole, so its signature was not judged and the key counter
  // stays put.
  EXPECT_EQ(padded_before.delta(NetMetric::kIncomingNotEstablishedInvalidKey), 0u);
}

// A server of the test's own, for the client's checks.
struct FakePlan {
  // The defaults describe a server that the client accepts; each case changes what it needs.
  std::uint8_t challenge_version = 1;
  std::uint32_t status = 200;
  std::optional<std::string> description;
  // kNone leaves out both proof and instance id; kWrongKey sends a well-formed proof computed with
  // kOtherKey.
  enum class Proof { kNone, kRight, kWrongKey } proof = Proof::kRight;
};

// Plays one connection by the plan and returns whether a handshake request arrived. It never looks
// at the client's signature, so the outcome depends on the client's checks alone. The acceptor is
// borrowed and must outlive the coroutine.
Task<bool> fake_server(WebSocketAcceptor* acceptor, FakePlan plan) {
  Result<AcceptedSocket> socket = co_await acceptor->accept();
  if (!socket) co_return false;
  Result<Connection> c = co_await establish_connection(acceptor->settings(), std::move(*socket));
  if (!c) co_return false;
  const ChallengeResponse challenge{plan.challenge_version, bytes_of("AAECAwQFBgcICQoLDA0ODw")};
  if (!co_await send_message(c->sender(), challenge)) co_return false;
  Result<HandshakeRequest> request = co_await receive_message<HandshakeRequest>(c->receiver());
  if (!request) co_return false;  // nothing came: the client refused before sending
  HandshakeResponse response{plan.status, plan.description, std::nullopt, std::nullopt};
  // The proof is computed over the client's nonce; without one there is nothing to sign.
  if (plan.proof != FakePlan::Proof::kNone && request->client_nonce) {
    const AuthenticationKey& key = plan.proof == FakePlan::Proof::kRight ? kKey : kOtherKey;
    response.instance_id = kServerId;
    // The same function as for the client's signature, with the roles swapped: the client's nonce
    // and the server's id.
    response.proof =
        bytes_of(*compute_handshake_signature(key.bytes(), *request->client_nonce, kServerId));
  }
  // The result is ignored, since the return value speaks only of the request.
  co_await send_message(c->sender(), response);
  // Keeps the connection alive a little longer, as returning destroys it and the client still has
  // to read the response.
  co_await testing::sleep_for(50ms);
  co_return true;
}

// A TLS endpoint on 127.0.0.1, the address the test certificate names.
ListenEndpoint tls_endpoint_on_127_0_0_1() {
  asio::io_context ctx;
  // Port 0 lets the system choose a free port. The acceptor closes on return, so that
  // bind_acceptor can take the port.
  asio::ip::tcp::acceptor a(ctx, {asio::ip::make_address_v4("127.0.0.1"), 0});
  Result<ListenEndpoint> e =
      parse_listen_endpoint("wss://127.0.0.1:" + std::to_string(a.local_endpoint().port()),
                            testing::test_pki().pfx, testing::test_pki().password);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
  // return one.
  EXPECT_TRUE(e) << e.error().full_message();
  return std::move(*e);
}

TEST(ConnectionHandshakeTest, TheClientChecksTheChallengeTheVerdictAndTheServersProof) {
  NetRuntime rt;
  struct Case {
    FakePlan plan;
    // What fake_server must return: false only where the client gives up on the challenge before
    // sending anything.
    bool request_sent;
    std::string error;  // empty: established
    std::string cause;
  };
  // The edges of each check: version 0 is refused while 7 passes, and 204 is accepted like 200
  // while 300 is not. Without a description the status is the message itself; with one, the
  // description is the message and the status moves to the cause.
  const Case cases[] = {
      {{0, 200, std::nullopt, FakePlan::Proof::kRight},
       false,
       "server does not support the required protocol version",
       ""},
      {{7, 200, std::nullopt, FakePlan::Proof::kRight}, true, "", ""},
      {{1, 204, std::nullopt, FakePlan::Proof::kRight}, true, "", ""},
      {{1, 300, std::nullopt, FakePlan::Proof::kRight}, true, "the handshake failed with 300", ""},
      {{1, 503, std::string("busy"), FakePlan::Proof::kRight},
       true,
       "busy",
       "the handshake failed with 503"},
      // An acceptance without a proof is refused like one with a proof of another key: the
      // status alone is what a process without the key can send.
      {{1, 200, std::nullopt, FakePlan::Proof::kNone},
       true,
       "the server did not prove that it holds the authentication key",
       ""},
      {{1, 204, std::nullopt, FakePlan::Proof::kNone},
       true,
       "the server did not prove that it holds the authentication key",
       ""},
      {{1, 200, std::nullopt, FakePlan::Proof::kWrongKey},
       true,
       "the server did not prove that it holds the authentication key",
       ""},
  };
  // The same checks over TLS: the certificate proves the address, not the key. A client told
  // which peer to expect hashes the proof ahead; it comes to the same verdicts, whether the
  // server reports the id expected or another.
  testing::TrustStoreScope trust(testing::test_pki().cert_pem);
  // No expectation, the right id, and one that misses. In the last case the proof hashed ahead is
  // of no use, yet a right proof for the reported id must still be accepted.
  const std::optional<u128> expectations[] = {std::nullopt, kServerId, kServerId + 1};
  // Two schemes, three expectations and eight cases make 48 handshakes, each with its own
  // endpoint, token and acceptor.
  for (const std::string_view scheme : {"ws", "wss"})
    for (const std::optional<u128> expected : expectations)
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(scheme) +
                     (expected ? " expecting " + format_u128(*expected) : ""));
        const ListenEndpoint endpoint =
            scheme == "ws" ? testing::free_plain_endpoint() : tls_endpoint_on_127_0_0_1();
        CancellationToken token;
        // Bound before the client starts, so its connect finds a listener even if fake_server has
        // not run yet.
        Result<WebSocketAcceptor> acceptor =
            bind_acceptor(rt.executor(), endpoint, token, Timeout::seconds(2));
        ASSERT_TRUE(acceptor);
        // The server side runs on the runtime while this thread drives the client; the future
        // brings back its verdict.
        auto served =
            asio::co_spawn(rt.strand(), fake_server(&*acceptor, c.plan), asio::use_future);
        Result<Connection> r =
            run(rt, open_connection(connector(), testing::uri_of(endpoint, scheme), "edges", kKey,
                                    kClientId, expected));
        if (c.error.empty()) {
          EXPECT_TRUE(r) << r.error().full_message();
        } else {
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().message(), c.error);
          // An empty cause means that it is not checked, not that there must be none.
          if (!c.cause.empty()) {
            EXPECT_EQ(r.error().cause().message(), c.cause);
          }
        }
        { Connection dropped = r ? std::move(*r) : Connection(); }
        // The client's end was dropped just above, so a server still waiting for a request sees
        // the connection end. The bounded wait keeps get() from blocking the test forever.
        ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(served.get(), c.request_sent) << c.error;
        token.cancel();
      }
}

TEST(ConnectionHandshakeTest, ASilentClientIsTimedOutAndCounted) {
  NetRuntime rt;
  Server server(rt, kKey, Timeout::millis(300));
  const MetricSnapshot before;
  // Connects on the WebSocket level only and then sends no request, so the server waits in vain
  // for the handshake.
  Result<Connection> silent = run(rt, connector().connect(server.uri()));
  ASSERT_TRUE(silent) << silent.error().full_message();
  ASSERT_TRUE(testing::eventually(
      [&] { return before.delta(NetMetric::kIncomingNotEstablishedErr) == 1; }, 5s));
  // The same event shows in two counters: as a receive that timed out and as a connection not
  // established.
  EXPECT_EQ(before.delta(NetMetric::kRecvTimeout), 1u);
  // The server dropped the connection: after the challenge the client sees the end.
  ASSERT_TRUE(run(rt, receive_message<ChallengeResponse>(silent->receiver())));
  // The challenge had been sent before the time-out and was still readable; only the receive after
  // it fails.
  EXPECT_FALSE(run(rt, silent->receive()));
}

TEST(ConnectionHandshakeTest, TheKeyNeverAppearsInEventsErrorsOrOutput) {
  NetRuntime rt;
  const std::string secret = "s3cr3t-cluster-key-7f2a";
  const std::string wrong = "s3cr3t-cluster-key-7f2b";
  // Both keys in plain and in base64 form, and the beginning they share, which also catches a key
  // printed only in part.
  const std::vector<std::string> forbidden = {secret, wrong, base64_encode(secret),
                                              base64_encode(wrong), "s3cr3t"};
  // Capturing starts before the server and the clients exist, so that their events and output are
  // covered from the first.
  EventCapture events;
  ::testing::internal::CaptureStderr();
  std::vector<std::string> texts;
  {
    // The server lives in this inner scope, so it is gone before the captured output is read.
    Server server(rt, AuthenticationKey(secret));
    // The client's attempt runs as a named task, whose failure is logged with its error chain.
    auto [sender, done] = make_oneshot<bool>();
    // The coroutine lambda captures nothing and takes its values as parameters: they are kept in
    // the frame, whereas captures would die with the temporary lambda.
    spawn_named_task(rt.strand(), TaskDescription::fixed("edges client attempt"),
                     CancellationToken(),
                     [](std::string uri, std::string key, OneshotSender<bool> s) -> TaskFuture {
                       Result<Connection> c = co_await open_connection(
                           connector(), uri, "edges", AuthenticationKey(key), kClientId);
                       // Sent before the task fails, so `done` says only that the attempt is over;
                       // the failure's log entry comes later and is polled for below.
                       s.send(true);
                       if (!c) co_return fail(std::move(c.error()));
                       co_return Result<void>{};
                     }(server.uri(), wrong, std::move(sender)));
    ASSERT_TRUE(done.wait_blocking(5s));
    // A second attempt outside a task hands its error to the test, so the full error text is
    // searched as well.
    Result<std::string> direct =
        run(rt, open_and_echo(connector(), server.uri(), "edges", AuthenticationKey(wrong)));
    ASSERT_FALSE(direct);
    texts.push_back(direct.error().full_message());
    ASSERT_TRUE(testing::eventually(
        [&] { return !events.with_template("network task {description} failed").empty(); }));
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  texts.push_back(err);
  // Property values are searched apart from the message, since a value need not appear in the
  // rendered text.
  for (const NetEvent& e : events.events()) {
    texts.push_back(e.message);
    for (const EventProperty& p : e.properties) texts.push_back(p.value);
  }
  // Guards against an empty pass: if nothing had been captured, the search for forbidden texts
  // would succeed without proving anything.
  bool saw_refusal = false;
  for (const std::string& t : texts) {
    if (t.find("the authentication key is invalid") != std::string::npos) saw_refusal = true;
    for (const std::string& f : forbidden) EXPECT_EQ(t.find(f), std::string::npos) << t;
  }
  EXPECT_TRUE(saw_refusal);
}

}  // namespace
}  // namespace oskel::net
