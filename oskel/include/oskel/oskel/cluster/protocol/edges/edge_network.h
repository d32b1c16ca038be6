#pragma once

// The node's registry of incoming edges: the input port segments of local vertexes that are fed
// from other nodes. A vertex registers one incoming edge per (port id, segment) before its rows
// can arrive; the first payload that reaches the node over any "edges" connection takes the
// registration out, and from then on the edge belongs to that connection.
//
// One mutex guards the registrations and the keys of each task; it is held for one change and
// never across a wait.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "oskel/oskel/cluster/protocol/edges/edge_payload.h"
#include "oskel/queries/exec/vertex_input.h"
#include "oskel/runtime/context.h"
#include "oskel/std/error.h"

namespace oskel::cluster::edges {

// One incoming edge: where its rows go, the task it belongs to, its key and the column count of
// its rows (0: rows without columns).
struct IncomingEdge {
  queries::PortSender sender;
  runtime::RuntimeExecutionContext task;
  EdgeKey key;
  std::uint64_t columns = 0;
  // The task's label while a connection holds the edge ready.
  std::optional<runtime::OwnerHandle> label;
};

// A command for the edges client connection of one remote node.
struct OutgoingEdgeCommand {
  enum class Kind : std::uint8_t { Begin, Revoke };
  Kind kind = Kind::Begin;
  runtime::RuntimeExecutionContext task;
  // Begin: the reading end of the vertex's local output channel, its rows' column count and the
  // row limit of one payload (the edge's channel capacity, at most 1000).
  std::optional<queries::PortReceiver> receiver;
  std::uint64_t columns = 0;
  std::uint64_t row_limit = 1000;
  // Revoke: completed when the edge is dropped.
  std::optional<queries::PortSender> revoked;
  u128 node = 0;
  EdgeKey key;
};

using OutgoingCommands =
    boost::unordered_flat_map<u128, std::vector<OutgoingEdgeCommand>, runtime::detail::U128Hash>;

class EdgeNetwork {
 public:
  EdgeNetwork() = default;
  EdgeNetwork(const EdgeNetwork&) = delete;
  EdgeNetwork& operator=(const EdgeNetwork&) = delete;

  // Registers `edge`. A key registered already fails the registering task with "attempt to add
  // the same incoming port and segment multiple times" and drops the given sender.
  void incoming_edge(IncomingEdge edge);
  // Takes the registration of `key` out (its key also leaves its task's key set).
  std::optional<IncomingEdge> take_incoming(const EdgeKey& key);
  // For each task in order: removes its key set and fails the registrations still held under
  // those keys with `error`.
  void fail_task_registrations(std::span<const u128> task_ids, const Error& error);

  std::size_t incoming_count() const;

  // Queues an outgoing edge from `receiver` to the port segment `key` on node `node`. Never
  // fails: problems surface as failures of the task.
  void begin_outgoing_edge(const runtime::RuntimeExecutionContext& task,
                           queries::PortReceiver receiver, u128 node, EdgeKey key,
                           std::uint64_t columns, std::uint64_t capacity);
  // Queues the revocation of an outgoing edge; `revoked` is completed when the edge is dropped.
  void revoke_outgoing_edge(const runtime::RuntimeExecutionContext& task,
                            queries::PortSender revoked, u128 node, EdgeKey key);
  // The queued commands by node, leaving none.
  OutgoingCommands take_outgoing();

 private:
  OutgoingCommands outgoing_;
  mutable std::mutex mu_;
  boost::unordered_flat_map<EdgeKey, IncomingEdge, EdgeKeyHash> incoming_;
  boost::unordered_flat_map<u128, std::vector<EdgeKey>, runtime::detail::U128Hash> keys_by_task_;
};

}  // namespace oskel::cluster::edges
