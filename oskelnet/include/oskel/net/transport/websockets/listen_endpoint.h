#pragma once

// Where a node listens: an IPv4 socket address, plain ("ws") or inside TLS ("wss", compared
// without regard to ASCII case) with the identity read from a PFX file. The host must be an IPv4
// address; all interfaces only when written as 0.0.0.0. The PFX is imported with its password
// through the TLS provider, old archives (RC2, 3DES) included; the password and the file's bytes
// are wiped once the import is done and never appear in an error or a debug form.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "oskel/std/error.h"

// The TLS provider's types, kept opaque here.
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
struct stack_st_X509;

namespace oskel::net {

struct SocketAddressV4 {
  std::uint32_t address = 0;  // host order: 127.0.0.1 is 0x7F000001
  std::uint16_t port = 0;

  // "a.b.c.d:port"
  std::string to_string() const;
  friend bool operator==(const SocketAddressV4&, const SocketAddressV4&) = default;
};

// A certificate with its private key (and the chain that came with it), held by reference
// counts of the TLS provider; released with the last copy.
class TlsIdentity {
 public:
  TlsIdentity(X509* certificate, EVP_PKEY* key, stack_st_X509* chain);  // takes ownership
  X509* certificate() const;
  EVP_PKEY* key() const;
  stack_st_X509* chain() const;  // may be null
  // The certificate's subject, for diagnostics.
  std::string subject() const;

 private:
  struct Owned;
  std::shared_ptr<Owned> owned_;
};

// `Plain` (an address) or `Tls` (an address and an identity).
class ListenEndpoint {
 public:
  static ListenEndpoint plain(SocketAddressV4 address) { return ListenEndpoint(address, nullptr); }
  static ListenEndpoint tls(SocketAddressV4 address, TlsIdentity identity) {
    return ListenEndpoint(address, std::make_shared<const TlsIdentity>(std::move(identity)));
  }

  bool is_tls() const { return identity_ != nullptr; }
  const SocketAddressV4& address() const { return address_; }
  // The identity of a TLS endpoint, else null.
  const TlsIdentity* identity() const { return identity_.get(); }
  // "Plain(1.2.3.4:80)" or "Tls(1.2.3.4:443, /CN=…)": no key material.
  std::string debug() const;

 private:
  ListenEndpoint(SocketAddressV4 address, std::shared_ptr<const TlsIdentity> identity)
      : address_(address), identity_(std::move(identity)) {}

  SocketAddressV4 address_;
  std::shared_ptr<const TlsIdentity> identity_;
};

// Turns the listen URI and, for TLS, the PFX path and password (absent differs from empty) into
// an endpoint. `pfx_password` is wiped before returning.
Result<ListenEndpoint> parse_listen_endpoint(std::string_view listen_uri,
                                             const std::optional<std::filesystem::path>& pfx_path,
                                             std::optional<std::string> pfx_password);

// Imports a PKCS #12 archive: the first certificate with its private key. `bytes` and `password`
// are wiped before returning.
Result<TlsIdentity> import_pkcs12(std::string& bytes, std::string& password);

// Makes the TLS provider's legacy algorithms (RC2, 3DES archives) available beside the default
// ones; done once per process.
void load_tls_providers();

}  // namespace oskel::net
