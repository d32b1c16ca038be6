/*
 * Gives the transport tests their surroundings: captured events, metric baselines, servers on
 * loopback addresses, a throwaway certificate and a raw TCP client. A server test usually takes a
 * free endpoint, builds a ConnectionServer on it and hands that to LoopbackServer, whose
 * constructor waits for the listener to be bound, so a client may connect straight afterwards. The
 * raw socket helpers work below the WebSocket library: client_frame builds bytes to write, and
 * read_server_frame parses the reply through RawSocket::read. The event list, the metrics and
 * SSL_CERT_FILE are shared by the whole process, so helpers that touch them affect concurrent
 * tests too.
 */
#include "net_test_support.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "oskel/net/transport/websockets/listen_endpoint.h"

namespace oskel::net::testing {

// The condition is tested about every 5 ms and once more after the deadline, so one that came true
// during the last sleep still counts. With a zero limit it is tested exactly once.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

namespace {
// The sink is set as a plain function without an object, so the captured events live at namespace
// scope. The mutex is needed because events may be recorded on network threads while a test reads
// them.
std::mutex g_events_mu;
std::vector<NetEvent> g_events;
void record(const NetEvent& e) {
  std::lock_guard lock(g_events_mu);
  g_events.push_back(e);
}
}  // namespace

// Old events are dropped before the sink is set; in the other order an event arriving in between
// would be lost. All captures share one list, so a second one alive at the same time would empty
// the first.
EventCapture::EventCapture() {
  clear();
  set_net_event_sink(&record);
}
EventCapture::~EventCapture() { set_net_event_sink(nullptr); }
std::vector<NetEvent> EventCapture::events() const {
  std::lock_guard lock(g_events_mu);
  return g_events;
}
// Works on the copy returned by events(), so matches can be moved out without touching the shared
// list or holding its lock.
std::vector<NetEvent> EventCapture::with_template(std::string_view t) const {
  std::vector<NetEvent> out;
  for (NetEvent& e : events()) {
    if (e.message_template == t) out.push_back(std::move(e));
  }
  return out;
}
void EventCapture::clear() {
  std::lock_guard lock(g_events_mu);
  g_events.clear();
}

MetricSnapshot::MetricSnapshot() {
  for (std::size_t i = 0; i < NetMetrics::kSize; ++i)
    values_[i] = NetMetrics::get().cells[i].load();
}
// Counters that only grow give a plain difference. A gauge that fell since the snapshot would wrap
// round to a huge unsigned value.
std::uint64_t MetricSnapshot::delta(NetMetric m) const {
  return metric_value(m) - values_[static_cast<std::size_t>(m)];
}

// Each of the last three parts is drawn from 1 to 250, about 15.6 million addresses, which makes a
// repeat unlikely but not impossible. The lock guards the shared generator.
std::string next_loopback_address() {
  static std::mutex mu;
  static std::mt19937 rng(std::random_device{}());
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> d(1, 250);
  return "127." + std::to_string(d(rng)) + "." + std::to_string(d(rng)) + "." +
         std::to_string(d(rng));
}

namespace {
// Binding to port 0 lets the system pick a port, which has to be read before the acceptor closes
// on return. The socket never listens; closing it releases the port for the server to bind.
SocketAddressV4 free_address() {
  asio::io_context ctx;
  asio::ip::tcp::acceptor a(ctx);
  const auto ip = asio::ip::make_address_v4(next_loopback_address());
  a.open(asio::ip::tcp::v4());
  a.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  a.bind({ip, 0});
  return SocketAddressV4{ip.to_uint(), a.local_endpoint().port()};
}
}  // namespace

ListenEndpoint free_plain_endpoint() { return ListenEndpoint::plain(free_address()); }
ListenEndpoint free_tls_endpoint(TlsIdentity identity) {
  return ListenEndpoint::tls(free_address(), std::move(identity));
}
std::string uri_of(const ListenEndpoint& endpoint, std::string_view scheme) {
  return std::string(scheme) + "://" + endpoint.address().to_string() + "/";
}

LoopbackServer::LoopbackServer(NetRuntime& rt, ConnectionServer server, std::string u)
    : uri(std::move(u)) {
  // The same server, whose factory also says when its listener is bound.
  auto bound = std::make_shared<std::atomic<bool>>(false);
  // The server is rebuilt around a wrapped factory, so its handlers and limits must be carried
  // over one by one below. A new ConnectionServer setting has to be added here too, or tests would
  // silently run with its default.
  ConnectionServer watched(
      [factory = server.acceptor_factory(), bound](const Executor& ex) {
        Result<WebSocketAcceptor> a = factory(ex);
        // The flag is shared, not a local captured by reference, because the service may call the
        // factory after the constructor has stopped waiting.
        if (a) bound->store(true);
        return a;
      },
      server.key(), server.instance_id());
  for (const auto& [name, handler] : server.handlers()) {
    watched = std::move(watched).add_handler(name, handler);
  }
  watched = std::move(watched)
                .with_handshake_limit(server.handshake_limit())
                .with_silent_limit(server.silent_limit())
                .with_eviction_grace(server.eviction_grace());
  // The parameter has the same name as the member, hence the explicit this.
  this->server = std::make_shared<const ConnectionServer>(std::move(watched));
  service.emplace(start_server_acceptor_service(rt.strand(), this->server, token));
  EXPECT_TRUE(eventually([&] { return bound->load(); }, 5s)) << "the listener did not bind";
}
LoopbackServer::~LoopbackServer() {
  // Cancelling comes first, since the join waits for the service to end. The wait is bounded to
  // five seconds so that a stuck service cannot hang the suite.
  token.cancel();
  if (service) {
    if (auto join = service->take_join()) join->wait_blocking(5s);
  }
}

namespace {

void write_file(const std::filesystem::path& path, const std::function<int(BIO*)>& write) {
  BIO* bio = BIO_new_file(path.c_str(), "wb");
  ASSERT_NE(bio, nullptr);
  ASSERT_EQ(write(bio), 1);
  BIO_free(bio);
}

TestPki make_pki() {
  // Providers are loaded before any cryptography: in OpenSSL 3 the RC2 cipher used for the legacy
  // file lives in the legacy provider, not the default one.
  load_tls_providers();
  TestPki pki;
  // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char dir_template[] = "/tmp/oskelnet-pki-XXXXXX";
  pki.dir = mkdtemp(dir_template);
  pki.cert_pem = pki.dir / "cert.pem";
  pki.pfx = pki.dir / "identity.pfx";
  pki.legacy_pfx = pki.dir / "legacy.pfx";
  pki.cert_only_pfx = pki.dir / "cert-only.pfx";

  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // X.509 versions count from zero, so 2 means v3, the version that allows the extension added
  // below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Validity starts an hour in the past, which tolerates small clock differences, and runs for 30
  // days.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, which makes the certificate its own root: trusting its
  // PEM file is enough to verify it.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // Clients connect by IP address, and that is matched against an IP entry here, not a DNS one.
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(cert, san, -1);
  // X509_add_ext stores a copy, so the original is released here.
  X509_EXTENSION_free(san);
  // Signing comes after all fields are set, because the signature covers them; a later change
  // would invalidate it.
  X509_sign(cert, key, EVP_sha256());

  write_file(pki.cert_pem, [&](BIO* b) { return PEM_write_bio_X509(b, cert); });
  auto write_p12 = [&](const std::filesystem::path& path, EVP_PKEY* k, int key_nid, int cert_nid) {
    PKCS12* p12 = PKCS12_create(pki.password.c_str(), "oskel test", k, cert, nullptr, key_nid,
                                cert_nid, 0, 0, 0);
    ASSERT_NE(p12, nullptr);
    write_file(path, [&](BIO* b) { return i2d_PKCS12_bio(b, p12); });
    PKCS12_free(p12);
  };
  // Zero for both algorithms selects OpenSSL's default encryption; the next call names the old
  // ones explicitly.
  write_p12(pki.pfx, key, 0, 0);
  write_p12(pki.legacy_pfx, key, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
            NID_pbe_WithSHA1And40BitRC2_CBC);
  write_p12(pki.cert_only_pfx, nullptr, 0, 0);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pki;
}

}  // namespace

const TestPki& test_pki() {
  // Built once on first use and shared by later callers, as a function-local static initialises
  // just once even across threads.
  static const TestPki pki = make_pki();
  return pki;
}

TrustStoreScope::TrustStoreScope(const std::filesystem::path& pem) {
  // The old value is copied because the pointer from getenv may not survive the setenv below. An
  // unset variable stays distinct from an empty one, so the destructor can restore either state.
  if (const char* old = std::getenv("SSL_CERT_FILE")) previous_ = old;
  if (pem.empty()) {
    unsetenv("SSL_CERT_FILE");
  } else {
    setenv("SSL_CERT_FILE", pem.c_str(), 1);
  }
}
TrustStoreScope::~TrustStoreScope() {
  if (previous_) {
    setenv("SSL_CERT_FILE", previous_->c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace oskel::net::testing

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace oskel::net::testing {

std::optional<RawSocket> RawSocket::connect(const SocketAddressV4& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Port and address are held in host byte order and converted here; free_address fills them the
  // same way through to_uint().
  sa.sin_port = htons(address.port);
  sa.sin_addr.s_addr = htonl(address.address);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return RawSocket(fd);
}

RawSocket::~RawSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawSocket::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test program. A partial send is continued by the loop.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Ends the sending direction alone, so the peer sees end of stream while its reply can still be
// read.
void RawSocket::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

namespace {
// -1 on error or end, 0 on time-out, else the bytes read.
ssize_t read_some(int fd, char* buf, std::size_t n, std::chrono::steady_clock::time_point end) {
  // The deadline is absolute, so repeated calls share one time budget. Less than a whole
  // millisecond left rounds down to 0 and counts as expired.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  pollfd p{fd, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(left.count()));
  if (r <= 0) return 0;
  const ssize_t got = ::recv(fd, buf, n, 0);
  return got <= 0 ? -1 : got;
}
}  // namespace

std::string RawSocket::read(std::size_t n, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    // Never asks for more than is still missing, so bytes of a following frame stay in the socket
    // for the next read.
    const ssize_t got = read_some(fd_, buf, std::min(sizeof buf, n - out.size()), end);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

bool RawSocket::read_until_closed(std::string& out, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const ssize_t got = read_some(fd_, buf, sizeof buf, end);
    // A reset connection counts as closed just like an orderly end. Whatever arrived before is
    // already in out, also when the limit passes.
    if (got < 0) return true;
    if (got == 0) return false;
    out.append(buf, static_cast<std::size_t>(got));
  }
}

std::string client_frame(std::uint8_t first, std::string_view payload, bool masked) {
  std::string f;
  f.push_back(static_cast<char>(first));
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  // The length takes the shortest of three forms. A masked payload of 300 bytes gives 0xFE, 0x01,
  // 0x2C; one of 70,000 gives 0xFF and eight bytes ending in 0x01, 0x11, 0x70.
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(mask_bit | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    f.push_back(static_cast<char>(mask_bit | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    f.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xFF));
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) f.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // The four key bytes repeat over the payload: an 'a' (0x61) at index 0 or 4 is sent as 0x73.
    // The fixed key keeps the frames reproducible.
    f.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  }
  return f;
}

std::string opening_request(std::string_view key) {
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: " +
         std::string(key) + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

std::optional<std::pair<std::uint8_t, std::string>> read_server_frame(
    RawSocket& s, std::chrono::milliseconds limit) {
  const std::string head = s.read(2, limit);
  if (head.size() < 2) return std::nullopt;
  // Drops the mask bit and keeps the 7-bit length. No mask key is read, so this parser fits
  // unmasked frames only.
  std::size_t len = static_cast<std::uint8_t>(head[1]) & 0x7F;
  if (len == 126) {
    const std::string ext = s.read(2, limit);
    if (ext.size() < 2) return std::nullopt;
    // Each byte goes through uint8_t first, since a plain char of 0x80 or more may be negative and
    // would set all higher bits. The bytes 0x01, 0x2C give 300.
    len = (static_cast<std::size_t>(static_cast<std::uint8_t>(ext[0])) << 8) |
          static_cast<std::uint8_t>(ext[1]);
  } else if (len == 127) {
    const std::string ext = s.read(8, limit);
    if (ext.size() < 8) return std::nullopt;
    len = 0;
    for (char c : ext) len = (len << 8) | static_cast<std::uint8_t>(c);
  }
  // Each read gets the full limit anew, so a slow frame may take up to three times that long. A
  // zero length returns at once with an empty payload.
  std::string payload = s.read(len, limit);
  if (payload.size() < len) return std::nullopt;
  return std::make_pair(static_cast<std::uint8_t>(head[0]), std::move(payload));
}

}  // namespace oskel::net::testing
