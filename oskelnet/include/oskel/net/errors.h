#pragma once

// The errors of the network transport. Every failure is a chain: the sentence of the step that
// failed, then the error beneath it (a socket, TLS, URI or JSON error, or a sentence of a lower
// step of this library). None of them carries the authentication key, a PFX password or PFX
// bytes.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::net {

ErrorCategory net_error_category(int code);

inline constexpr ErrorDomain kNetDomain{"network transport", &net_error_category};
// Errors of the operating system's sockets, the resolver, the TLS provider as Asio reports them,
// and the WebSocket and HTTP layers.
inline constexpr ErrorDomain kNetSystemDomain{"network system", ErrorCategory::kIo};
// Errors taken from the TLS provider's own error queue (certificate and PFX import).
inline constexpr ErrorDomain kTlsProviderDomain{"tls provider", ErrorCategory::kInvalidInput};
// A listen or peer URI that does not parse.
inline constexpr ErrorDomain kUriDomain{"uri", ErrorCategory::kInvalidInput};
inline constexpr ErrorDomain kTimedOutDomain{"timed out", ErrorCategory::kIo};
inline constexpr ErrorDomain kArgon2Domain{"argon2", ErrorCategory::kInternal};

class NetError : public TableError<NetError> {
 public:
  enum class Kind : int {
    ConnectionClosed,
    PollReadiness,
    StartWrite,
    Flush,
    ReadMessage,
    WebSocketClosed,
    UnexpectedBinary,
    UnexpectedText,
    ListenNoScheme,
    ListenScheme,
    ListenHost,
    NoPfxFile,
    NoPfxPassword,
    NoIdentity,
    CannotConnect,
    InvalidHost,
    Lookup,
    FailedLookup,
    NoUsableAddress,
    Connect,
    CreateTlsConnector,
    TlsHandshake,
    WebSocketHandshake,
    PeerScheme,
    AcceptTcp,
    AcceptTls,
    AcceptWebSocket,
    CreateTlsAcceptor,
    Bind,
    ServerVersion,
    ClientSignature,
    HandshakeStatus,
    StatusDescription,
    CompleteHandshake,
    SendHandshakeResponse,
    ServerProof,
    SaltTooLong,
    CreateAcceptor,
    HandlerFailed,
    InvalidUpgradeRequest,
    TrailingUpgradeBytes,
    NoRandomness,
  };
  static constexpr const ErrorDomain& kDomain = kNetDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"ConnectionClosed", "connection closed"},
      {"PollReadiness", "failed poll readiness of the websocket", {}, ErrorDebugForm::kCause},
      {"StartWrite",
       "failed to start writing a message to the websocket",
       {},
       ErrorDebugForm::kCause},
      {"Flush", "failed to flush a message through the websocket", {}, ErrorDebugForm::kCause},
      {"ReadMessage", "failed to read a message from the websocket", {}, ErrorDebugForm::kCause},
      {"WebSocketClosed", "the websocket has been closed"},
      {"UnexpectedBinary", "unexpected binary payload"},
      {"UnexpectedText", "unexpected text payload"},
      {"ListenNoScheme", "the listen URI must specify a scheme"},
      {"ListenScheme", "unsupported listen URI scheme"},
      {"ListenHost",
       "the listen URI host {host} is not an IPv4 address; write 0.0.0.0 to listen on all "
       "interfaces",
       {"host"}},
      {"NoPfxFile", "TLS endpoints must specify a PFX file"},
      {"NoPfxPassword", "a password must be supplied for the PFX file"},
      {"NoIdentity", "No identity found in PKCS #12 archive"},
      {"CannotConnect", "cannot establish websocket connection", {}, ErrorDebugForm::kCause},
      {"InvalidHost", "{uri} does not contain a valid host", {"uri"}},
      {"Lookup", "lookup {uri}", {"uri"}, ErrorDebugForm::kCause},
      {"FailedLookup", "failed to lookup {uri}", {"uri"}, ErrorDebugForm::kCause},
      {"NoUsableAddress", "{uri} did not resolve to a usable address", {"uri"}},
      {"Connect", "failed to connect to {address}", {"address"}, ErrorDebugForm::kCause},
      {"CreateTlsConnector", "failed to create TLS connector", {}, ErrorDebugForm::kCause},
      {"TlsHandshake", "failed to perform TLS handshake on {uri}", {"uri"}, ErrorDebugForm::kCause},
      {"WebSocketHandshake",
       "failed to perform websocket handshake with {address}",
       {"address"},
       ErrorDebugForm::kCause},
      {"PeerScheme", "{uri} does not use the scheme ws or wss", {"uri"}},
      {"AcceptTcp", "failed to accept incoming TCP connection", {}, ErrorDebugForm::kCause},
      {"AcceptTls", "failed to establish TLS over accepted connection", {}, ErrorDebugForm::kCause},
      {"AcceptWebSocket",
       "failed to establish websockets over accepted connection",
       {},
       ErrorDebugForm::kCause},
      {"CreateTlsAcceptor", "failed to create TLS acceptor", {}, ErrorDebugForm::kCause},
      {"Bind", "failed to bind TCP listener on {address}", {"address"}, ErrorDebugForm::kCause},
      {"ServerVersion", "server does not support the required protocol version"},
      {"ClientSignature", "failed to compute client signature", {}, ErrorDebugForm::kCause},
      {"HandshakeStatus", "the handshake failed with {status}", {"status"}},
      {"StatusDescription", "{description}", {"description"}, ErrorDebugForm::kCause},
      {"CompleteHandshake", "failed to complete connection handshake", {}, ErrorDebugForm::kCause},
      {"SendHandshakeResponse", "failed to send handshake response", {}, ErrorDebugForm::kCause},
      {"ServerProof", "the server did not prove that it holds the authentication key"},
      {"SaltTooLong", "a handshake salt of {len} bytes is longer than 48 bytes", {"len"}},
      {"CreateAcceptor", "could not create connection acceptor", {}, ErrorDebugForm::kCause},
      {"HandlerFailed", "connection handler failed", {}, ErrorDebugForm::kCause},
      {"InvalidUpgradeRequest", "the request is not a valid WebSocket opening request"},
      {"TrailingUpgradeBytes", "the client sent data before the WebSocket upgrade completed"},
      {"NoRandomness",
       "the operating system's random source did not deliver a nonce",
       {},
       ErrorDebugForm::kCause},
  };

  static NetError of(Kind kind) { return {kind}; }
  static NetError with_cause(Kind kind, Error cause) { return {kind, {}, std::move(cause)}; }
  static NetError with_text(Kind kind, std::string text) { return {kind, {std::move(text)}}; }
  static NetError with_text_cause(Kind kind, std::string text, Error cause) {
    return {kind, {std::move(text)}, std::move(cause)};
  }
  static NetError handshake_status(std::uint32_t status) {
    return {Kind::HandshakeStatus, {std::uint64_t{status}}};
  }
  static NetError salt_too_long(std::uint64_t len) { return {Kind::SaltTooLong, {len}}; }

 private:
  friend TableError;
  using TableError::TableError;
};

// The error of an operation whose time-out elapsed: "{operation} timed out".
class TimedOut : public TableError<TimedOut> {
 public:
  enum class Kind : int { TimedOut };
  static constexpr const ErrorDomain& kDomain = kTimedOutDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"TimedOut", "{operation} timed out", {"operation"}},
  };
  explicit TimedOut(std::string operation) : TableError(Kind::TimedOut, {std::move(operation)}) {}
  std::string operation() const { return value_or<std::string>(0); }

 private:
  friend TableError;
};

// Shorthands: the error value of one table row.
inline Error net_error(NetError::Kind kind) { return NetError::of(kind).to_error(); }
inline Error net_error(NetError::Kind kind, Error cause) {
  return NetError::with_cause(kind, std::move(cause)).to_error();
}
inline Error net_error(NetError::Kind kind, std::string text) {
  return NetError::with_text(kind, std::move(text)).to_error();
}
inline Error net_error(NetError::Kind kind, std::string text, Error cause) {
  return NetError::with_text_cause(kind, std::move(text), std::move(cause)).to_error();
}

// A socket, resolver, TLS, HTTP or WebSocket error as an error value: its own message.
Error system_error(const boost::system::error_code& ec);
// The oldest entry of the calling thread's TLS provider error queue (which is emptied), or
// `fallback` when the queue is empty.
Error tls_provider_error(std::string_view fallback);

}  // namespace oskel::net
