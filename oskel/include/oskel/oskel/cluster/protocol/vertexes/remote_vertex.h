#pragma once

// Running query vertexes on other nodes: the leader turns a vertex its job pile handed out into a
// `VertexData` with its edges wired, and a follower turns a received `VertexData` back into a
// runnable vertex and submits it to its managed workers.
//
// Only inputs that do not read this node's storage directly travel: a port, a partitioned read,
// a partitioned procedure call and a scalar. Partitions travel as their id range and files, so
// the receiving node reads the same files from its own copy of the store.
//
// Edges. A vertex's output is wired by the instance id of the node that reads it: when that is
// the node running the vertex, the output goes into the incoming edge registered there for the
// port and segment; otherwise the vertex writes into a fresh local channel whose rows an outgoing
// edge carries to the reading node. On the leader, the output of a vertex it sends away is read
// here: the leader registers the incoming edge that feeds the port's local channel before the
// vertex leaves. A vertex reading a port on another node gets the port's rows as one segment: the
// leader forwards the rows of its local port channel (whose segments it already merged in the
// port's order) over one outgoing edge.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "oskel/oskel/cluster/protocol/edges/edge_network.h"
#include "oskel/oskel/cluster/protocol/vertexes/remote_jobs.h"
#include "oskel/oskel/cluster/protocol/vertexes/remote_tasks.h"
#include "oskel/oskel/cluster/protocol/vertexes/vertex_data.h"
#include "oskel/queries/exec/job_pile.h"
#include "oskel/queries/exec/partition_select.h"
#include "oskel/queries/exec/vertex_input.h"
#include "oskel/runtime/capabilities/run_managed_work.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/std/error.h"

namespace oskel::cluster::vertexes {

// ---- conversions ------------------------------------------------------------------------------

// The wire form of a vertex input; "only Port, ReadPartition and Scalar VertexInputs may be
// converted to VertexInputData" for the inputs that read storage here (partitioned procedure
// calls convert too); a partition of another kind than the event stream's, or an index look-up
// among a read's arguments, is refused.
Result<VertexInputData> input_to_wire(const queries::VertexInput& input);
// The in-memory input of a received one; a read producer's refusals ("sparse column range must
// be non-empty"), a byte filter that does not compile.
Result<queries::VertexInput> input_to_local(VertexInputData data);

Result<RecordSourceReadProducerData> read_to_wire(const queries::ReadInput& read);
Result<queries::ReadInput> read_to_local(RecordSourceReadProducerData data);

Result<PartitionData> partition_to_wire(const queries::PartitionHandle& partition);
queries::PartitionHandle partition_to_local(const PartitionData& data);

// Whether this node holds every file of a received partition as far as the partition reads it
// (the whole byte range, the whole id range): a follower that has not caught up would otherwise
// answer from a shorter copy. "the partition's files are not all on this node" otherwise.
Result<void> check_partition_files(const PartitionData& partition,
                                   std::span<const FileRangeRecord> local_files);

// The column count of a vertex's output rows: its last block's width, else its input's.
std::uint64_t vertex_output_columns(const queries::VertexInput& input,
                                    const std::deque<queries::Block>& blocks);

// The capacity of the one edge (and of the follower's channel) that carries a port's segments
// merged: what the segments' own channels hold together, `segments` times the capacity each
// asks for, within the largest channel capacity (1,000 rows).
std::uint64_t merged_port_capacity(std::optional<std::uint64_t> requested, std::uint64_t segments);

// ---- the leader -------------------------------------------------------------------------------

struct RemotePlacement {
  // This node's instance id.
  u128 self = 0;
  // The follower that will run the vertex, and the address it sent in its request.
  u128 target = 0;
  std::string target_address;
};

// Turns a vertex handed out by the job pile (output bound) into the record sent to the follower:
// converts its input, wires its input port's rows to the follower and its output back to the
// reading node, and registers the job as a remote task of the follower. On a failure nothing is
// sent and the job's task fails with the error, which is also returned.
Result<VertexData> prepare_remote_vertex(queries::WorkItem item, const RemotePlacement& placement,
                                         RemoteTaskRegistry& registry, FollowerState& follower,
                                         edges::EdgeNetwork& network);

// ---- the follower -----------------------------------------------------------------------------

struct ReceivedVertexContext {
  runtime::NamespaceHandle ns;
  RemoteJobRegistry* jobs = nullptr;
  edges::EdgeNetwork* network = nullptr;
  runtime::RunManagedWorkOperations* run = nullptr;
  // This node's instance id.
  u128 self = 0;
  // The storage snapshot of the current exchange and its files (those its request reported):
  // received partitions run on it. Without them, a vertex takes a snapshot of its own.
  queries::SnapshotHandle snapshot;
  const std::vector<FileRangeRecord>* files = nullptr;
};

// A storage snapshot of this node's store.
Result<queries::SnapshotHandle> create_storage_snapshot(runtime::Namespace& ns);

// The partition files a snapshot holds (none without a storage source), as the vertexes client
// reports them.
Result<std::vector<FileRangeRecord>> snapshot_files(const queries::Snapshot& snapshot);

// Starts a received vertex: converts its input, wires its input port and its output, and submits
// it to a managed worker whose features meet its requirements ("remote" taken as met). Every
// failure also fails the job's task here, so the leader hears of it.
Result<void> run_received_vertex(VertexData vertex, const ReceivedVertexContext& context);

}  // namespace oskel::cluster::vertexes
