/*
 * Sorts network error codes into categories and turns system and OpenSSL failures into Error
 * values.
 */
#include "oskel/net/errors.h"

#include <openssl/err.h>

#include <array>

namespace oskel::net {

ErrorCategory net_error_category(int code) {
  using K = NetError::Kind;
  switch (static_cast<K>(code)) {
    case K::ListenNoScheme:
    case K::ListenScheme:
    case K::ListenHost:
    case K::NoPfxFile:
    case K::NoPfxPassword:
    case K::NoIdentity:
    case K::PeerScheme:
    case K::InvalidHost:
    case K::CreateTlsAcceptor:
    case K::CreateTlsConnector: return ErrorCategory::kInvalidInput;
    case K::ClientSignature:
    case K::SaltTooLong:
    case K::NoRandomness: return ErrorCategory::kInternal;
    // A kind that is not listed above, including one added later, counts as an I/O error.
    default: return ErrorCategory::kIo;
  }
}

Error system_error(const boost::system::error_code& ec) {
  return Error(kNetSystemDomain, ec.value(), ec.message());
}

Error tls_provider_error(std::string_view fallback) {
  // ERR_get_error takes the oldest entry of this thread's queue. The rest are cleared so that a
  // later failure is not reported with a stale reason; the fallback text serves when the queue was
  // empty.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(kTlsProviderDomain, 0, std::string(fallback));
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return Error(kTlsProviderDomain, static_cast<int>(ERR_GET_REASON(code)),
               std::string(text.data()));
}

}  // namespace oskel::net
