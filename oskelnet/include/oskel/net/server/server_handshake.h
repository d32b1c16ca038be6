#pragma once

// The server stage of the connection handshake, run once for each accepted connection: the
// challenge, the client's request, then the checks in this order, each refusal counted and
// answered: the signature (401 "the authentication key is invalid"), the version (400
// "unsupported connection version; 1 is required", with a warning event), the protocol (404
// "unknown protocol {}"). An accepted client gets 200 with the server's instance id and its
// proof over the client's nonce. Both Argon2id hashes run on the runtime's blocking threads.

#include <optional>

#include "oskel/net/connection/connection.h"
#include "oskel/net/server/connection_handler.h"
#include "oskel/net/util/authentication_key.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::net {

struct EstablishedConnection {
  Connection connection;
  ConnectionHandler handler;
};

// The connection with the handler its request named; none when the connection was refused or
// failed before it was established (counted, and the connection dropped); an error only when
// the 200 answer could not be sent ("failed to complete connection handshake").
Task<Result<std::optional<EstablishedConnection>>> server_handshake(Connection connection,
                                                                    AuthenticationKey key,
                                                                    u128 instance_id,
                                                                    HandlerTable handlers);

}  // namespace oskel::net
