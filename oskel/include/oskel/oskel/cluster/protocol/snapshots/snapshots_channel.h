#pragma once

// Both ends of the "snapshots" channel, on which a follower keeps its store equal to its leader's.
//
// The leader's side serves each accepted connection in a loop of exchanges while this node leads:
// it reads the follower's `BeginExchangeRequest` (whose `for_instance` must be the instance the
// connection's handshake authenticated), answers `UpToDate` after a 500 ms pause or `NeedsUpdate`
// with the manifest, reads the follower's `BeginOperationsCommand` and streams the operations as
// `Apply` commands, each Write followed by its bytes in pieces of at most 32 MiB. A full sync runs
// request-response (the follower answers every piece with `NeedsPayload` or `Continue`); any
// other exchange is a firehose, read back only at the final `Completed`.
//
// The follower's side is the "snapshots client": one run connects to the leader named in the
// cluster state and runs exchanges back to back until an error or a change of leader ("cluster
// leadership has changed"); the node's service runner starts the next run. A run with nothing to
// follow (this node leads, or no leader or no address is known) pauses briefly before it ends, so
// that the runner's immediate restart of a clean run does not spin.

#include <chrono>
#include <cstdint>
#include <memory>

#include "oskel/net/server/connection_handler.h"
#include "oskel/net/util/named_task.h"
#include "oskel/oskel/cluster/client_settings.h"
#include "oskel/oskel/cluster/cluster_state.h"

namespace oskel::cluster::snapshots {

inline constexpr std::string_view kSnapshotsChannel = "snapshots";
inline constexpr std::chrono::milliseconds kUpToDatePause{500};
inline constexpr std::chrono::milliseconds kIdleRunPause{250};

// The "snapshots" route of the node's server.
net::ConnectionHandler snapshots_server(std::shared_ptr<ClusterState> state);

// One run of the snapshots client.
net::TaskFuture run_snapshots_client(std::shared_ptr<ClusterState> state, ClientSettings settings);

// A leader's deliberate faults, for tests of the follower's checks: each applies to the piece
// (or command) it names, once, and then the server behaves again.
enum class SnapshotsServerFault : std::uint8_t {
  kNone,
  kFlipPayloadByte,  // one byte of piece n's message is flipped
  kCutPayload,       // piece n's message loses its second half
  kBinaryCommand,    // piece n's Apply command is sent as a binary message
  kCompressionTwo,   // piece n's Apply command names compression 2
};
void set_snapshots_server_fault(SnapshotsServerFault fault, std::uint64_t piece);

}  // namespace oskel::cluster::snapshots
