#pragma once

// Starting a store's cluster node. `start_cluster_network` builds the node's network runtime
// (worker threads "oskel_ioworker"), starts on it the network task, which runs the server with the
// "snapshots" and "edges" routes behind the "server acceptor", the "snapshots client" and the
// "edge command dispatcher", and returns once the
// task has reported that the services are up (or failed), at most 30 seconds later. What it
// returns is registered in the store's namespace: the cluster state and the leader work delay for
// the cluster procedures, the cluster state and the node handle for `sys_node`, whose close stops
// the network.
//
// The key and the PFX password reach the transport only: no event, error or debug form shows
// them, and the password is wiped once the PFX has been imported.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oskel/oskel/cluster/cluster_node.h"
#include "oskel/oskel/cluster/cluster_state.h"
#include "oskel/oskel/cluster/protocol/edges/edge_network.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/std/error.h"

namespace oskel::assembly {

// The log target of the node's start and stop events.
inline constexpr std::string_view kClusterTarget = "oskel::cluster";
// How long the start waits for the network to report.
inline constexpr std::chrono::seconds kNetworkStartWait{30};

// What a clustered store is opened with. The store's own path travels here, not in the options.
struct ClusterSettings {
  std::filesystem::path store_path;
  // The URI this node listens on for the other nodes ("ws://a.b.c.d:port" or "wss://...").
  std::string listen_endpoint;
  // The PFX certificate that secures the listener, and its password; absent when not given.
  std::optional<std::filesystem::path> listen_pfx_path;
  std::optional<std::string> listen_pfx_password;
  // The shared key the nodes sign their connection handshake with (bytes, not text). A secret:
  // never logged or shown.
  std::vector<std::uint8_t> authentication_key;
  // What `sp_lead` makes the managed thread pool wait before each job, in milliseconds.
  std::uint64_t leader_job_delay_ms = 0;
};

struct ClusterHandle {
  std::shared_ptr<cluster::ClusterState> state;
  std::shared_ptr<cluster::ClusterNodeHandle> node;
  std::uint64_t leader_job_delay_ms = 0;
  // The node's registry of edges between its vertexes and other nodes' ("edges" route and the
  // edge command dispatcher).
  std::shared_ptr<cluster::edges::EdgeNetwork> edges;
};

// Starts the node of the store whose namespace is `ns`. An empty key is refused before anything
// starts.
Result<ClusterHandle> start_cluster_network(const runtime::NamespaceHandle& ns,
                                            const ClusterSettings& settings);

}  // namespace oskel::assembly
