/*
 * Turns a listen URI and, for wss, a PFX file with its password into a ListenEndpoint.
 * parse_listen_endpoint checks scheme, host and port before it touches the file; import_pkcs12
 * then decodes the bytes into a TlsIdentity, whose copies share one certificate, key and chain.
 * The import wipes the file's bytes and the password it was given, whether it succeeds or fails.
 * It needs the OpenSSL providers in place and loads them itself on first use.
 */
#include "oskel/net/transport/websockets/listen_endpoint.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/parse.hpp>

#include "oskel/net/errors.h"
#include "oskel/std/platform/file.h"
#include "oskel/std/secret_wipe.h"
#include "uri.h"

namespace oskel::net {

namespace {

void wipe(std::string& s) {
  // Overwriting has to come first, since clear sets the length to zero and need not touch the
  // characters in memory.
  wipe_secret(s);
  s.clear();
}

// Wipes the password on every way out.
struct PasswordWipe {
  std::optional<std::string>& password;
  ~PasswordWipe() {
    if (password) wipe(*password);
  }
};

}  // namespace

// `address` is in host byte order, the first octet in the highest byte, as to_uint gives it in
// parse_listen_endpoint.
std::string SocketAddressV4::to_string() const {
  return boost::asio::ip::address_v4(address).to_string() + ":" + std::to_string(port);
}

// Holds one reference to each OpenSSL object and releases it once. Copying is deleted because two
// owners would free the same objects twice; copies of TlsIdentity share one Owned instead.
struct TlsIdentity::Owned {
  Owned(X509* c, EVP_PKEY* k, STACK_OF(X509) * ch) : certificate(c), key(k), chain(ch) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  X509* certificate;
  EVP_PKEY* key;
  STACK_OF(X509) * chain;
  ~Owned() {
    X509_free(certificate);
    EVP_PKEY_free(key);
    if (chain != nullptr) sk_X509_pop_free(chain, X509_free);
  }
};

TlsIdentity::TlsIdentity(X509* certificate, EVP_PKEY* key, stack_st_X509* chain)
    : owned_(std::make_shared<Owned>(certificate, key, chain)) {}
// The pointers from these accessors are borrowed: they stay valid while some copy of the identity
// lives, and callers must not free them. chain() may be null.
X509* TlsIdentity::certificate() const { return owned_->certificate; }
EVP_PKEY* TlsIdentity::key() const { return owned_->key; }
stack_st_X509* TlsIdentity::chain() const { return owned_->chain; }

std::string TlsIdentity::subject() const {
  std::array<char, 256> text{};
  X509_NAME_oneline(X509_get_subject_name(owned_->certificate), text.data(),
                    static_cast<int>(text.size()));
  return text.data();
}

std::string ListenEndpoint::debug() const {
  if (identity_) return "Tls(" + address_.to_string() + ", " + identity_->subject() + ")";
  return "Plain(" + address_.to_string() + ")";
}

void load_tls_providers() {
  static std::once_flag once;
  static OSSL_PROVIDER* legacy = nullptr;
  static OSSL_PROVIDER* standard = nullptr;
  std::call_once(once, [] {
    // Loading one provider explicitly stops the default one from loading by itself, so both are
    // loaded. A missing legacy module only means that old archives fail to import. They are
    // unloaded at exit, before the provider's own clean-up.
    legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    standard = OSSL_PROVIDER_load(nullptr, "default");
    ERR_clear_error();
    std::atexit([] {
      if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
      if (standard != nullptr) OSSL_PROVIDER_unload(standard);
    });
  });
}

Result<TlsIdentity> import_pkcs12(std::string& bytes, std::string& password) {
  load_tls_providers();
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  PKCS12* archive = d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size()));
  // The decoded archive holds its own copy, so the bytes can go before the result is even checked.
  wipe(bytes);
  if (archive == nullptr) {
    wipe(password);
    return fail(tls_provider_error("the PFX file is not a PKCS #12 archive"));
  }
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  STACK_OF(X509)* chain = nullptr;
  const int ok = PKCS12_parse(archive, password.c_str(), &key, &certificate, &chain);
  PKCS12_free(archive);
  wipe(password);
  if (ok != 1) {
    return fail(tls_provider_error("the PKCS #12 archive could not be imported"));
  }
  ERR_clear_error();
  // PKCS12_parse can succeed on an archive without a key or a certificate. Whatever it did return
  // belongs to this function and is freed here; both free functions accept null.
  if (key == nullptr || certificate == nullptr) {
    EVP_PKEY_free(key);
    X509_free(certificate);
    if (chain != nullptr) sk_X509_pop_free(chain, X509_free);
    return fail(net_error(NetError::Kind::NoIdentity));
  }
  return TlsIdentity(certificate, key, chain);
}

Result<ListenEndpoint> parse_listen_endpoint(std::string_view listen_uri,
                                             const std::optional<std::filesystem::path>& pfx_path,
                                             std::optional<std::string> pfx_password) {
  // Declared first so that it covers the returns below, including the one inside OSKEL_TRY. After
  // import_pkcs12 has wiped the password, it finds an empty string.
  PasswordWipe password_wipe{pfx_password};
  Result<boost::urls::url_view> parsed = uri::parse(listen_uri, "listen URI", true);
  if (!parsed) return fail(std::move(parsed.error()));
  const boost::urls::url_view& uri = *parsed;
  if (!uri.has_scheme()) return fail(net_error(NetError::Kind::ListenNoScheme));
  bool tls = false;
  if (uri.scheme_id() == boost::urls::scheme::wss) {  // schemes match ignoring case
    tls = true;
  } else if (uri.scheme_id() != boost::urls::scheme::ws) {
    return fail(net_error(NetError::Kind::ListenScheme));
  }

  std::string_view host(uri.encoded_host().data(), uri.encoded_host().size());
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  boost::system::error_code ec;
  // 15 characters is the longest dotted IPv4 form: four times three digits and three dots. Names
  // are not looked up, so "localhost" is refused, as is an IPv6 address even with its brackets
  // stripped.
  const boost::asio::ip::address_v4 ip = host.size() <= 15
                                             ? boost::asio::ip::make_address_v4(host, ec)
                                             : boost::asio::ip::address_v4();
  if (host.empty() || host.size() > 15 || ec) {
    return fail(net_error(NetError::Kind::ListenHost, std::string(host)));
  }

  const std::uint16_t port = OSKEL_TRY(uri::port(uri, "listen URI", tls ? 443 : 80));
  const SocketAddressV4 address{ip.to_uint(), port};
  // A ws endpoint ignores the PFX path and password.
  if (!tls) return ListenEndpoint::plain(address);

  if (!pfx_path) return fail(net_error(NetError::Kind::NoPfxFile));
  // A missing password is an error, while an empty one is passed on to the import.
  if (!pfx_password) return fail(net_error(NetError::Kind::NoPfxPassword));
  Result<platform::File> file = platform::File::open(*pfx_path, platform::OpenMode::kRead);
  if (!file) return fail(std::move(file.error()));
  Result<std::string> bytes = file->read_all();
  if (!bytes) return fail(std::move(bytes.error()));
  Result<TlsIdentity> identity = import_pkcs12(*bytes, *pfx_password);
  if (!identity) return fail(std::move(identity.error()));
  return ListenEndpoint::tls(address, std::move(*identity));
}

}  // namespace oskel::net
