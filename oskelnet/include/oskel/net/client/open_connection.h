#pragma once

// The client side of the connection handshake: connects to the peer, answers its challenge with
// a signature of the shared key, and accepts the connection only when the server both accepts
// (a status below 300) and proves that it holds the same key. The Argon2id hashes run on the
// runtime's blocking threads.

#include <optional>
#include <string>

#include "oskel/net/connection/connection.h"
#include "oskel/net/transport/websockets/connector.h"
#include "oskel/net/util/authentication_key.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::net {

// An established connection for `protocol` with the node at `uri`; on an error the connection,
// if one was made, is dropped. `expected_peer` is the instance id the caller expects the server
// to report: the proof the server must send over it is then computed while the server checks
// the signature, instead of after its answer (a server reporting another id is held to a proof
// over the id it reports, as without one). It saves a hash's time, never a check.
Task<Result<Connection>> open_connection(const WebSocketConnector& connector, std::string uri,
                                         std::string protocol, AuthenticationKey key,
                                         u128 instance_id,
                                         std::optional<u128> expected_peer = std::nullopt);

}  // namespace oskel::net
