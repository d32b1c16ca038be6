#pragma once

// The server stage of the connection handshake, run once for each accepted connection: the
// challenge, the client's request, then the checks in this order, each refusal counted and
// answered: the signature (401 "the authentication key is invalid"), the version (400
// "unsupported connection version; 1 is required", with a warning event), the protocol (404
// "unknown protocol {}"). An accepted client gets 200 with the server's instance id and its
// proof over the client's nonce. Both Argon2id hashes run on the runtime's handshake check
// threads, apart from its other blocking work.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "oskel/net/connection/connection.h"
#include "oskel/net/metrics.h"
#include "oskel/net/server/connection_handler.h"
#include "oskel/net/util/authentication_key.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::net {

// What the connection server and the handshake of one incoming connection share. Every accepted
// connection counts exactly one outcome, whichever side ends it: the handshake, or the server
// that closes it at its deadline or to make room. A connection so closed needs no further checks:
// the hashes still queued for it are skipped.
struct IncomingHandshakeState {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::atomic<bool> closed{false};
  std::atomic<bool> outcome_counted{false};

  bool wanted() const {
    return !closed.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline;
  }
  // Counts `metric` unless an outcome was counted already; whether it did.
  bool count_outcome(NetMetric metric) {
    if (outcome_counted.exchange(true, std::memory_order_acq_rel)) return false;
    count(metric);
    return true;
  }
};

struct EstablishedConnection {
  Connection connection;
  ConnectionHandler handler;
};

// The connection with the handler its request named; none when the connection was refused or
// failed before it was established (counted, and the connection dropped); an error only when
// the 200 answer could not be sent ("failed to complete connection handshake").
// The outcome is counted through `state` (a fresh one when none is given).
Task<Result<std::optional<EstablishedConnection>>> server_handshake(
    Connection connection, AuthenticationKey key, u128 instance_id, HandlerTable handlers,
    std::shared_ptr<IncomingHandshakeState> state = nullptr);

}  // namespace oskel::net
