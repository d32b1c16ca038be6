#pragma once

// The client side of the connection handshake: connects to the peer, answers its challenge with
// a signature of the shared key, and accepts the connection only when the server both accepts
// (a status below 300) and proves that it holds the same key. The Argon2id hashes run on the
// runtime's blocking threads.

#include <string>

#include "oskel/net/connection/connection.h"
#include "oskel/net/transport/websockets/connector.h"
#include "oskel/net/util/authentication_key.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::net {

// An established connection for `protocol` with the node at `uri`; on an error the connection,
// if one was made, is dropped.
Task<Result<Connection>> open_connection(const WebSocketConnector& connector, std::string uri,
                                         std::string protocol, AuthenticationKey key,
                                         u128 instance_id);

}  // namespace oskel::net
