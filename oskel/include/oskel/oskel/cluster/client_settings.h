#pragma once

// What each channel client of a node is given besides the cluster state: the shared key, this
// store's instance id and a connector with the node's 30-second time-out and cancellation token.

#include "oskel/net/transport/websockets/connector.h"
#include "oskel/net/util/authentication_key.h"
#include "oskel/std/u128.h"

namespace oskel::cluster {

inline constexpr net::Timeout kClientConnectTimeout = net::Timeout::seconds(30);

struct ClientSettings {
  net::AuthenticationKey key;
  u128 instance_id = 0;
  net::WebSocketConnector connector;
};

}  // namespace oskel::cluster
