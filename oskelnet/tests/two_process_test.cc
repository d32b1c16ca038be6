// Two processes on loopback: this test program starts a second copy of itself as the peer node,
// which listens on 127.0.0.1 plain and over TLS (ports chosen by the system). This process opens
// authenticated connections to both, exchanges a JSON record and a binary payload on each, and
// is refused with a key one byte off. Neither process's output shows the key or its Base64.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>

#include "oskel/json/record_form.h"
#include "oskel/net/client/open_connection.h"
#include "oskel/net/server/connection_server.h"
#include "oskel/std/base64.h"
#include "support/net_test_support.h"

// Runs one test program as two nodes and checks authenticated conversations between them. The
// parent spawns its own executable, filtered to the disabled peer test, and passes key, PFX path
// and password in the environment. The child prints its ports, serves until its standard input
// ends, then prints its counters. The parent follows that order: read the ports, converse over
// each, close the input, read the counts, wait for the exit. On a connection, converse and answer
// must keep matching turns. Finally, the gathered errors, events and child output are searched for
// the keys.
extern char** environ;

namespace oskel::net {
namespace {

using namespace std::chrono_literals;
using testing::EventCapture;
using testing::run;
using testing::test_pki;
using testing::TrustStoreScope;

// A key that is not UTF-8 text.
const std::string kPeerKey("two-process-cluster-key\xff\x01", 25);
constexpr u128 kPeerId = 0xBEEF;
// This has to match the suite and name of the peer test below. Otherwise the child runs no test
// and the parent waits in vain for the ports.
constexpr std::string_view kPeerTestName = "TwoProcessTest.DISABLED_PeerNode";

// The record the two nodes exchange.
struct Greeting {
  std::string text;
  std::uint64_t seq = 0;

  // Writing and reading both go through kForm, so the two directions agree on field names and
  // codecs.
  void write_json(std::string& out) const { json::write_record(out, *this, kForm); }
  static Result<Greeting> read_json(std::string_view text) {
    Greeting g;
    OSKEL_TRY(read_control_record(text, kForm, g));
    return g;
  }

  static constexpr auto kForm =
      json::record_form("struct Greeting", kControlRecordReading,
                        json::field("text", &Greeting::text, json::StringCodec{}),
                        json::field("seq", &Greeting::seq, json::U64Codec{}));
};

// Gives two digits per byte, so 0xff becomes "ff" and 0x01 becomes "01". The loop variable is
// unsigned because a negative char would index outside the table.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Reverses hex, pair by pair: "ff01" gives the bytes 0xff and 0x01. An odd last digit is ignored,
// and stoi throws on a pair that does not start with a number.
std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The peer's channel: a greeting answered with the next sequence number, then a payload
// answered reversed.
Task<Result<void>> answer(Connection c) {
  Result<Greeting> hello = co_await receive_message<Greeting>(c.receiver());
  if (!hello) co_return fail(std::move(hello.error()));
  // The parent sends 41 and therefore expects 42 back.
  const Greeting reply{"hello from the peer, " + hello->text, hello->seq + 1};
  if (Result<void> s = co_await send_message(c.sender(), reply); !s)
    co_return fail(std::move(s.error()));
  Result<Message> m = co_await c.receive();
  if (!m) co_return fail(std::move(m.error()));
  Result<Payload> payload = expect_payload(std::move(*m));
  if (!payload) co_return fail(std::move(payload.error()));
  std::string reversed(std::string_view(**payload).rbegin(), std::string_view(**payload).rend());
  co_return co_await c.send(Message::binary(std::move(reversed)));
}

// A server whose first run takes the acceptor bound here; later runs bind the same port again.
std::shared_ptr<const ConnectionServer> server_on(WebSocketAcceptor acceptor,
                                                  ListenEndpoint endpoint,
                                                  const CancellationToken& token) {
  // Copies of the factory share this one optional, so the bound acceptor is handed out once even
  // if the factory is copied.
  auto first = std::make_shared<std::optional<WebSocketAcceptor>>(std::move(acceptor));
  AcceptorFactory factory = [first, endpoint = std::move(endpoint),
                             token](const Executor& ex) -> Result<WebSocketAcceptor> {
    if (*first) {
      WebSocketAcceptor a = std::move(**first);
      // Moving out of the value leaves the optional engaged. Without the reset, the next run would
      // get the moved-from acceptor instead of binding again.
      first->reset();
      return a;
    }
    return bind_acceptor(ex, endpoint, token, Timeout::seconds(10));
  };
  // Needs OSKEL_NET_PEER_KEY to be set, since unhex cannot take a null pointer; the peer test
  // checks this before it calls here.
  ConnectionServer server(std::move(factory),
                          AuthenticationKey(unhex(std::getenv("OSKEL_NET_PEER_KEY"))), kPeerId);
  return std::make_shared<const ConnectionServer>(
      std::move(server).add_handler("greetings", ConnectionHandler{"greetings", answer}));
}

// The peer node. Run only as the child of the test below, which sets its environment.
TEST(TwoProcessTest, DISABLED_PeerNode) {
  const char* key = std::getenv("OSKEL_NET_PEER_KEY");
  const char* pfx = std::getenv("OSKEL_NET_PEER_PFX");
  const char* password = std::getenv("OSKEL_NET_PEER_PFX_PASSWORD");
  // When disabled tests are run without the parent, the variables are missing and the test skips
  // instead of blocking on standard input.
  if (key == nullptr || pfx == nullptr || password == nullptr) GTEST_SKIP();
  NetRuntime rt;
  CancellationToken token;
  std::vector<ServiceHandle> services;
  std::vector<std::uint16_t> ports;
  // Plain comes first and TLS second; the parent reads the two ports in this order.
  for (const char* uri : {"ws://127.0.0.1:0", "wss://127.0.0.1:0"}) {
    Result<ListenEndpoint> endpoint =
        parse_listen_endpoint(uri, std::filesystem::path(pfx), std::string(password));
    ASSERT_TRUE(endpoint) << endpoint.error().full_message();
    Result<WebSocketAcceptor> acceptor =
        bind_acceptor(rt.executor(), *endpoint, token, Timeout::seconds(10));
    ASSERT_TRUE(acceptor) << acceptor.error().full_message();
    const std::uint16_t port = acceptor->local_endpoint().port();
    ports.push_back(port);
    // The endpoint for later runs carries the port actually bound. Keeping port 0 would make a
    // rebind pick a new port that the parent does not know.
    const ListenEndpoint bound =
        endpoint->is_tls()
            ? ListenEndpoint::tls(SocketAddressV4{0x7F000001, port}, *endpoint->identity())
            : ListenEndpoint::plain(SocketAddressV4{0x7F000001, port});
    services.push_back(start_server_acceptor_service(
        rt.strand(), server_on(std::move(*acceptor), bound, token), token));
  }
  // Both listeners are bound by now, so the parent can connect as soon as it sees this line. The
  // flush matters because output to a pipe is buffered and the child blocks next.
  std::cout << "PORTS " << ports[0] << " " << ports[1] << std::endl;
  // Serve until the test closes our standard input.
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {}
  std::cout << "COUNTS " << metric_value(NetMetric::kIncomingEstablished) << " "
            << metric_value(NetMetric::kIncomingNotEstablishedInvalidKey) << " "
            << metric_value(NetMetric::kIncomingCompleted) << std::endl;
  // Cancelling comes before the joins, which would otherwise wait on services that are still
  // serving.
  token.cancel();
  for (ServiceHandle& s : services) {
    if (auto join = s.take_join()) join->wait_blocking(5s);
  }
}

// The child process with its standard input and output (and error) on pipes.
class PeerProcess {
 public:
  PeerProcess() {
    int in[2], out[2];
    // With O_CLOEXEC the child keeps just the copies made by dup2. If it inherited in[1], it would
    // hold its own input open and never read the end.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Errors share the output pipe, so the search for keys covers them too.
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("OSKEL_NET_PEER_KEY=" + hex(kPeerKey));
    env.push_back("OSKEL_NET_PEER_PFX=" + test_pki().pfx.string());
    env.push_back("OSKEL_NET_PEER_PFX_PASSWORD=" + test_pki().password);
    // Pointers are taken once env is complete, because a growing vector can move its strings. The
    // array must end with a null pointer.
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=" + std::string(kPeerTestName);
    // The peer test's name begins with DISABLED_, so the filter alone would not run it.
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::array<char*, 4> argv{exe.data(), filter.data(), disabled.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    // The child's pipe ends are closed here as well. With out[1] still open in the parent, the end
    // of the output would never be seen.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  // If wait_exit has not collected the child, it is killed and then waited for, so that no zombie
  // process remains.
  ~PeerProcess() {
    close_input();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  // Reads the child's output until `marker` starts a line (returns that line) or `limit`.
  std::optional<std::string> line_starting(std::string_view marker,
                                           std::chrono::milliseconds limit) {
    // A fixed end time makes the limit cover all the reads together, not each one.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (std::size_t at = 0; (at = output_.find(marker, at)) != std::string::npos; ++at) {
        // A marker in the middle of a line does not count; the search goes on one character later.
        if (at != 0 && output_[at - 1] != '\n') continue;
        const std::size_t eol = output_.find('\n', at);
        // A line without its newline may be cut short: "PORTS 40" could be the start of "PORTS
        // 40001 40002". More output is read first.
        if (eol != std::string::npos) return output_.substr(at, eol - at);
      }
      if (!read_some(end)) return std::nullopt;
    }
  }
  void close_input() {
    if (stdin_ >= 0) ::close(stdin_);
    // The test and the destructor both call this; -1 keeps the second call from closing a
    // descriptor number that may be in use again.
    stdin_ = -1;
  }
  // Reads to the end of the output and waits for the exit; the exit status.
  int wait_exit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The output is drained before waiting, since a child blocked on a full pipe could not exit.
    while (read_some(end)) {}
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    // Once collected, the pid may be reused, so the destructor must not signal it.
    pid_ = -1;
    // Death by a signal is reported as 128 plus its number, so SIGKILL, 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& output() const { return output_; }

 private:
  bool read_some(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without end, so a passed deadline returns first.
    // Less than a millisecond left counts as passed.
    if (left <= 0ms) return false;
    pollfd p{stdout_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(stdout_, buf, sizeof buf);
    // Zero is the end of the output and a negative value an error; callers stop reading on both.
    if (n <= 0) return false;
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string output_;
};

// Mirrors answer: greeting, reply, payload, reversed payload. The first failing step ends the
// conversation with its error.
Task<Result<std::pair<Greeting, std::string>>> converse(WebSocketConnector connector,
                                                        std::string uri, AuthenticationKey key) {
  Result<Connection> c = co_await open_connection(connector, std::move(uri), "greetings", key, 7);
  if (!c) co_return fail(std::move(c.error()));
  // Named: GCC 12 destroys a braced temporary handed to a coroutine twice.
  const Greeting hello{"node 7", 41};
  Result<Greeting> reply = co_await request_message<Greeting>(*c, hello);
  if (!reply) co_return fail(std::move(reply.error()));
  // The length is explicit because the payload starts with a zero byte: 3 bytes, 7 letters and 1
  // byte make 11.
  std::string payload("\x00\x01\x02payload\xff", 11);
  if (Result<void> s = co_await c->send(Message::binary(payload)); !s)
    co_return fail(std::move(s.error()));
  Result<Message> back = co_await c->receive();
  if (!back) co_return fail(std::move(back.error()));
  Result<Payload> bytes = expect_payload(std::move(*back));
  if (!bytes) co_return fail(std::move(bytes.error()));
  std::pair<Greeting, std::string> both(std::move(*reply), std::string(**bytes));
  co_return both;
}

TEST(TwoProcessTest, PeersAuthenticatePlainAndOverTlsAndRefuseAWrongKey) {
  TrustStoreScope trust(test_pki().cert_pem);
  PeerProcess peer;
  const std::optional<std::string> ports = peer.line_starting("PORTS ", 30s);
  ASSERT_TRUE(ports) << peer.output();
  // Skips the six characters of "PORTS ", leaving the two numbers.
  std::istringstream in(ports->substr(6));
  unsigned plain = 0, tls = 0;
  in >> plain >> tls;
  ASSERT_TRUE(plain != 0 && tls != 0) << *ports;

  EventCapture events;
  NetRuntime rt;
  const WebSocketConnector connector(Timeout::seconds(10), CancellationToken(), false);
  std::string wrong_key = kPeerKey;
  // Flips the lowest bit of the last byte, 0x01 to 0x00, so the wrong key keeps its length.
  wrong_key.back() = static_cast<char>(wrong_key.back() ^ 1);
  std::vector<std::string> seen;  // every error text of this side
  for (const std::string& uri : {"ws://127.0.0.1:" + std::to_string(plain) + "/",
                                 "wss://127.0.0.1:" + std::to_string(tls) + "/"}) {
    SCOPED_TRACE(uri);
    auto r = run(rt, converse(connector, uri, AuthenticationKey(kPeerKey)), 60s);
    ASSERT_TRUE(r) << r.error().full_message();
    EXPECT_EQ(r->first.text, "hello from the peer, node 7");
    EXPECT_EQ(r->first.seq, 42u);
    // The literal is split after \xff because the following "da" would be read as more hex digits
    // of the escape.
    EXPECT_EQ(r->second, std::string("\xff"
                                     "daolyap\x02\x01\x00",
                                     11));

    auto refused = run(rt, converse(connector, uri, AuthenticationKey(wrong_key)), 60s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the authentication key is invalid");
    ASSERT_TRUE(refused.error().has_cause());
    EXPECT_EQ(refused.error().cause().message(), "the handshake failed with 401");
    seen.push_back(refused.error().full_message());
  }

  // The end of input is what makes the child leave its read loop and print its counts.
  peer.close_input();
  const std::optional<std::string> counts = peer.line_starting("COUNTS ", 30s);
  ASSERT_TRUE(counts) << peer.output();
  // Two established (and completed), two refused for their key.
  EXPECT_EQ(*counts, "COUNTS 2 2 2");
  EXPECT_EQ(peer.wait_exit(30s), 0) << peer.output();

  for (const NetEvent& e : events.events()) {
    seen.push_back(e.message);
    for (const EventProperty& p : e.properties) seen.push_back(p.value);
  }
  // wait_exit has read to the end, so this includes what the child printed while shutting down.
  seen.push_back(peer.output());
  for (const std::string& key : {kPeerKey, wrong_key}) {
    const std::string b64 = base64_encode(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
    for (const std::string& text : seen) {
      // Searching for a prefix also finds a key that was printed cut off. The 16 Base64 characters
      // stand for 12 bytes, the 16 hex digits for 8.
      EXPECT_EQ(text.find(key.substr(0, 12)), std::string::npos) << text;
      EXPECT_EQ(text.find(b64.substr(0, 16)), std::string::npos) << text;
      EXPECT_EQ(text.find(hex(key).substr(0, 16)), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace oskel::net
