#pragma once

// The "vertexes" channel: followers ask their leader for query work.
//
// The follower's client keeps one connection to the current leader and repeats one exchange: a
// `ReceiveVertexesRequest` (its address and instance id, the changes of its data files, its idle
// capacity by feature set, the jobs that failed here), answered by a `ReceiveVertexesResponse`
// (vertexes to run, jobs the leader no longer runs). It pauses 7 ms after an answer with neither.
//
// The leader's server answers each request at once: it fails the jobs the peer reports (only
// those it gave this peer), applies the file changes to the peer's file set, lists the jobs that
// ended here, and hands out at most `count` queued vertexes per capacity entry, matched against
// "remote" and the entry's features. A request that speaks for another instance than the one its
// connection's handshake authenticated ends the connection.
//
// Failures: on the leader, a broken exchange (receive, parse, a refused file change or request,
// send) fails the work handed to that peer with "a network failure caused active work to be
// canceled" and ends the connection; losing leadership fails it with "a cluster leadership
// change caused active work to be canceled" first. On the follower, any failure after the
// start-up checks fails every job it runs, and their incoming edges, with the network failure.

#include <chrono>
#include <memory>
#include <vector>

#include "oskel/net/server/connection_handler.h"
#include "oskel/net/util/named_task.h"
#include "oskel/oskel/cluster/client_settings.h"
#include "oskel/oskel/cluster/cluster_state.h"
#include "oskel/oskel/cluster/protocol/edges/edge_network.h"
#include "oskel/oskel/cluster/protocol/vertexes/remote_jobs.h"
#include "oskel/oskel/cluster/protocol/vertexes/remote_tasks.h"
#include "oskel/oskel/cluster/protocol/vertexes/vertexes_messages.h"

namespace oskel::cluster::vertexes {

inline constexpr std::string_view kVertexesChannel = "vertexes";
inline constexpr std::string_view kVertexesClientTarget =
    "oskel::cluster::protocol::vertexes::client";

// What both ends share on one node.
struct VertexesServices {
  std::shared_ptr<ClusterState> state;
  std::shared_ptr<RemoteTaskRegistry> tasks;
  std::shared_ptr<RemoteJobRegistry> jobs;
  std::shared_ptr<edges::EdgeNetwork> network;
};

// The "vertexes" route of the node's server.
net::ConnectionHandler vertexes_server(VertexesServices services);

// One run of the follower's client: returns at once (after a short pause) when this node leads or
// no leader is known; otherwise exchanges until a failure, which it returns.
net::TaskFuture run_vertexes_client(VertexesServices services, ClientSettings settings);

// This node's data files, as its vertexes client reports them and the leader matches partitions
// against them.
Result<std::vector<AvailableFile>> current_files(runtime::Namespace& ns);

}  // namespace oskel::cluster::vertexes
