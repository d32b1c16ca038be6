#pragma once

// The receiving end of the "edges" channel: payloads from another node's edges client are
// delivered into the input port channels of local vertexes, and each accepted payload that was not
// an edge's last is answered with a readiness event, which lets the sender send that edge's next
// payload.
//
// Per accepted connection two halves run: the payload receiver reads the payloads (each header
// and body checked against its length before it is read) and starts one delivery per payload; the
// readiness sender takes the delivered edges from a bounded queue, marks them ready and sends
// their events. A delivery waits while the port channel is full, so a slow consumer delays its
// edge's readiness event and nothing else.
//
// Failures:
// - a malformed payload, a text message or a receive error ends the connection: every edge ready
//   on it, and the unclaimed registrations of the same tasks, fail with "a network failure caused
//   active work to be canceled" (the cause is the connection's error);
// - a payload for an edge whose registration does not appear within the wait (5 seconds) ends
//   the connection the same way, after a warning: the sender's edge would otherwise wait for a
//   readiness event that never comes;
// - a body that does not decode, or a count body of the wrong form, fails only that edge's task.

#include <chrono>
#include <memory>

#include "oskel/net/server/connection_handler.h"
#include "oskel/oskel/cluster/protocol/edges/edge_network.h"

namespace oskel::cluster::edges {

inline constexpr std::string_view kEdgesServerTarget = "oskel::cluster::protocol::edges::server";
inline constexpr std::string_view kIncomingEdgesLabel = "edges::server::incoming_edges";
// Every this many payloads the ready map drops the edges of ended tasks.
inline constexpr std::uint64_t kReadySweepEvery = 5017;

struct EdgesServerOptions {
  // How long a first payload waits for its edge's registration.
  std::chrono::milliseconds registration_wait{5000};
};

// The "edges" route of the node's server.
net::ConnectionHandler edges_server(std::shared_ptr<EdgeNetwork> network,
                                    EdgesServerOptions options = {});

}  // namespace oskel::cluster::edges
