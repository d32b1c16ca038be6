#pragma once

// The sending end of the "edges" channel. A vertex whose consumer runs on another node hands the
// reading end of its local output channel to the node's `EdgeNetwork` as an outgoing edge; the
// edge command dispatcher moves the queued commands to the connection of their node (starting
// one when there is none), and each connection carries its edges' rows as payloads, at most one
// per edge in flight: an edge's next payload waits for the readiness event of the previous one.
// A slow consumer therefore delays its readiness events, and the producing vertex's local
// channel fills up in turn.
//
// A connection's failure (connect, send or receive, an unexpected message) fails every edge on
// it, and every command still queued for it, with "a network failure caused active work to be
// canceled" whose cause is the failure. Neither a connection nor an edge has a time limit of its
// own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oskel/net/runtime.h"
#include "oskel/oskel/cluster/client_settings.h"
#include "oskel/oskel/cluster/cluster_state.h"
#include "oskel/oskel/cluster/protocol/edges/edge_network.h"
#include "oskel/runtime/cancellation_token.h"

namespace oskel::cluster::edges {

inline constexpr std::string_view kEdgesClientTarget = "oskel::cluster::protocol::edges::client";
inline constexpr std::string_view kRemoteNodeConnectionLabel =
    "edges::client::remote_node_connection";
// Every this many commands a connection drops the idle edges of ended tasks.
inline constexpr std::uint64_t kCommandSweepEvery = 7317;

// What one run of a batch collection gives back.
struct EdgeBatch {
  enum class Outcome : std::uint8_t { Batch, Revoked, Failed };
  Outcome outcome = Outcome::Batch;
  // The payload being built: `header` bytes left for its header, then the rows' data-frame
  // encodings one after another, written straight into it (no rows for rows without columns:
  // only `count` travels).
  std::string payload;
  std::size_t header = 0;
  std::uint64_t count = 0;
  // The rows' bytes (the payload's length past its header).
  std::uint64_t bytes = 0;
  // The local channel was completed.
  bool done = false;
  std::optional<Error> error;
  // A full batch looks once more at the channel, so that an end already queued travels with the
  // last rows instead of a readiness round trip later; a row found instead opens the next batch.
  std::optional<queries::PortRow> carry;
};

// Waits until at least one row, or the end of the channel, is there (checking `stop` when the
// wait starts and every 11.037 ms), then takes the rows already queued while fewer than
// `row_limit` are taken and their bytes are below `byte_limit`. The batch's payload leaves
// `header_room` bytes for the header of the payload it becomes. `carry`, when given, is the row a
// full batch before took past its limit: the batch's first row. `room`, an earlier payload's
// storage, is emptied and the payload is built in it.
net::Task<EdgeBatch> collect_outgoing_batch(queries::PortReceiver& receiver, std::uint64_t columns,
                                            std::uint64_t row_limit, std::uint64_t byte_limit,
                                            runtime::CancellationToken stop,
                                            std::size_t header_room = 0,
                                            const queries::PortRow* carry = nullptr,
                                            std::string room = {});

// The dispatcher: runs until `token` is cancelled.
net::Task<Result<void>> run_edge_dispatcher(std::shared_ptr<EdgeNetwork> network,
                                            std::shared_ptr<ClusterState> state,
                                            ClientSettings settings,
                                            runtime::CancellationToken token);

}  // namespace oskel::cluster::edges
