// Listen endpoints: the scheme without regard to case, an IPv4 host (all interfaces only when
// written so; a name or an IPv6 host is refused, not quietly widened), the default ports, and
// the PFX identity of a TLS endpoint with its errors, modern and legacy archives alike.

#include <gtest/gtest.h>

#include "oskel/net/transport/websockets/listen_endpoint.h"
#include "oskel/std/platform/file.h"
#include "support/net_test_support.h"

namespace oskel::net {
namespace {

using testing::test_pki;

// Parses listen URIs and checks either the address, TLS flag and identity that come back or the
// error. The helper here passes neither a PFX path nor a password, so its results rest on the URI
// alone; the TLS cases call the parser directly with files from the shared test_pki fixture. The
// last test goes one layer down and hands import_pkcs12 the file's bytes itself, since only then
// can it look at the buffers afterwards.
Result<ListenEndpoint> plain(std::string_view uri) {
  return parse_listen_endpoint(uri, std::nullopt, std::nullopt);
}

TEST(ListenEndpointTest, PlainEndpointsTakeAnIpv4HostAndPort) {
  struct Case {
    std::string_view uri;
    std::string_view address;  // empty: an error whose message contains `error`
    std::string_view error;
  };
  // A missing port becomes 80, and a path or query is dropped. The two kinds of host error differ
  // by stage: node.example parses as a host and then fails as an address, while 1.2.3.4.5 already
  // fails in the URI, as text left over after 1.2.3.4. Port 70000 is above the 16-bit limit of
  // 65535.
  const Case cases[] = {
      {"ws://10.1.2.3:7000", "10.1.2.3:7000", ""},
      {"ws://10.1.2.3", "10.1.2.3:80", ""},
      {"ws://10.1.2.3:7000/some/path?x=1", "10.1.2.3:7000", ""},
      {"WS://127.0.0.1:9", "127.0.0.1:9", ""},
      {"Ws://127.0.0.1:9", "127.0.0.1:9", ""},
      {"ws://0.0.0.0:7000", "0.0.0.0:7000", ""},
      {"ws://node.example:7000", "", "the listen URI host node.example is not an IPv4 address"},
      {"ws://[::1]:7000", "", "the listen URI host ::1 is not an IPv4 address"},
      {"ws://:7000", "", "the listen URI host  is not an IPv4 address"},
      {"ws://1.2.3.4.5:7000", "", "invalid listen URI: unexpected text after the host"},
      {"ws://1.2.3.4x:7000", "", "invalid listen URI: unexpected text after the host"},
      {"http://10.1.2.3:7000", "", "unsupported listen URI scheme"},
      {"//10.1.2.3:7000", "", "the listen URI must specify a scheme"},
      {"ws://10.1.2.3:70000", "", "invalid port number 70000"},
      {"ws://a b", "", "invalid listen URI"},
  };
  for (const Case& c : cases) {
    Result<ListenEndpoint> e = plain(c.uri);
    if (!c.address.empty()) {
      ASSERT_TRUE(e) << c.uri << ": " << e.error().full_message();
      EXPECT_FALSE(e->is_tls());
      EXPECT_EQ(e->address().to_string(), c.address) << c.uri;
      continue;
    }
    ASSERT_FALSE(e) << c.uri;
    EXPECT_NE(e.error().message().find(c.error), std::string::npos)
        << c.uri << ": " << e.error().message();
  }
  // The password of a plain endpoint is not looked at.
  EXPECT_TRUE(parse_listen_endpoint("ws://1.2.3.4:5", std::filesystem::path("/no/such.pfx"), "x"));
}

TEST(ListenEndpointTest, TlsEndpointsNeedAPfxAndItsPassword) {
  const auto& pki = test_pki();
  // Each of these two calls leaves out just one of the pair, so each error can be tied to the
  // missing piece.
  Result<ListenEndpoint> no_file =
      parse_listen_endpoint("wss://127.0.0.1", std::nullopt, std::string("pw"));
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().message(), "TLS endpoints must specify a PFX file");
  Result<ListenEndpoint> no_password =
      parse_listen_endpoint("wss://127.0.0.1", pki.pfx, std::nullopt);
  ASSERT_FALSE(no_password);
  EXPECT_EQ(no_password.error().message(), "a password must be supplied for the PFX file");

  // Both archives open with the same password, and the URI without a port must give 443 here
  // instead of 80.
  for (const auto& file : {pki.pfx, pki.legacy_pfx}) {
    Result<ListenEndpoint> e = parse_listen_endpoint("WSS://127.0.0.1", file, pki.password);
    ASSERT_TRUE(e) << file << ": " << e.error().full_message();
    EXPECT_TRUE(e->is_tls());
    EXPECT_EQ(e->address().to_string(), "127.0.0.1:443");
    ASSERT_NE(e->identity(), nullptr);
    EXPECT_NE(e->identity()->subject().find("127.0.0.1"), std::string::npos)
        << e->identity()->subject();
    // The debug form names the address and subject and nothing secret.
    EXPECT_EQ(e->debug().find(pki.password), std::string::npos);
  }

  Result<ListenEndpoint> wrong =
      parse_listen_endpoint("wss://127.0.0.1:8443", pki.pfx, std::string("not it"));
  ASSERT_FALSE(wrong);
  // The domain shows that the failure came out of the TLS provider, not from the parser's own
  // checks above.
  EXPECT_TRUE(wrong.error().is(kTlsProviderDomain)) << wrong.error().full_message();
  EXPECT_NE(wrong.error().message().find("mac verify failure"), std::string::npos)
      << wrong.error().message();
  // The full message may end up in a log, so the password that was tried must not be quoted in it.
  EXPECT_EQ(wrong.error().full_message().find("not it"), std::string::npos);

  Result<ListenEndpoint> cert_only =
      parse_listen_endpoint("wss://127.0.0.1", pki.cert_only_pfx, pki.password);
  ASSERT_FALSE(cert_only);
  EXPECT_EQ(cert_only.error().message(), "No identity found in PKCS #12 archive");

  Result<ListenEndpoint> missing =
      parse_listen_endpoint("wss://127.0.0.1", pki.dir / "absent.pfx", pki.password);
  ASSERT_FALSE(missing);
  // The category is read at the root of the error, so context wrapped around the I/O failure does
  // not matter.
  EXPECT_EQ(missing.error().root().category(), ErrorCategory::kIo)
      << missing.error().full_message();

  // This file exists, so reading it succeeds and the refusal has to come from decoding it as PKCS
  // #12.
  Result<ListenEndpoint> not_pfx =
      parse_listen_endpoint("wss://127.0.0.1", pki.cert_pem, pki.password);
  ASSERT_FALSE(not_pfx);
  EXPECT_TRUE(not_pfx.error().is(kTlsProviderDomain));
}

TEST(ListenEndpointTest, TheImportWipesThePasswordAndTheFileBytes) {
  const auto& pki = test_pki();
  Result<platform::File> file = platform::File::open(pki.pfx, platform::OpenMode::kRead);
  ASSERT_TRUE(file);
  std::string bytes = *file->read_all();
  // The import empties the string it is given, so it gets a copy; the fixture's password is const
  // and shared with the other tests.
  std::string password = pki.password;
  ASSERT_TRUE(import_pkcs12(bytes, password));
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(password.empty());
}

}  // namespace
}  // namespace oskel::net
