#pragma once

// The client side of the transport: connects to a peer's URI and upgrades the connection to
// WebSocket, inside TLS for "wss" (the scheme compared without regard to ASCII case) and plain
// for "ws"; any other scheme is refused rather than sent in clear. TLS uses the system's trust
// store (SSL_CERT_FILE and SSL_CERT_DIR are honoured), TLS 1.2 or newer, sends the host as the
// server name (for a host name) and checks that the certificate names the host (an address
// literal is checked as an IP address). The upgrade request carries exactly the headers Host,
// Upgrade, Connection, Sec-WebSocket-Key and Sec-WebSocket-Version.

#include <string>
#include <string_view>

#include "oskel/net/connection/connection.h"
#include "oskel/net/runtime.h"
#include "oskel/net/util/task_runner.h"
#include "oskel/net/util/timeout.h"

namespace oskel::net {

class WebSocketConnector {
 public:
  WebSocketConnector(Timeout operation_timeout, CancellationToken task_context, bool auto_ping)
      : operation_timeout_(operation_timeout),
        task_context_(std::move(task_context)),
        auto_ping_(auto_ping) {}

  Timeout operation_timeout() const { return operation_timeout_; }
  const CancellationToken& task_context() const { return task_context_; }
  bool auto_ping() const { return auto_ping_; }

  // Connects to `uri`. Every failure but a URI that does not parse is a chain under "cannot
  // establish websocket connection".
  Task<Result<Connection>> connect(std::string uri) const;

 private:
  Timeout operation_timeout_;
  CancellationToken task_context_;
  bool auto_ping_;
};

}  // namespace oskel::net
