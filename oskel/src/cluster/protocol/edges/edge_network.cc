/*
 * Holds the edges that tasks have registered until they are taken by key or failed with their
 * task, and the outgoing commands, grouped by node, until the dispatcher drains them. One mutex
 * guards all three tables, and tasks are failed only after it is released.
 */
#include "oskel/oskel/cluster/protocol/edges/edge_network.h"

#include <algorithm>
#include <utility>

#include "oskel/oskel/cluster/cluster_error.h"
#include "oskel/runtime/channel/registry.h"

namespace oskel::cluster::edges {

void EdgeNetwork::incoming_edge(IncomingEdge edge) {
  // Carries a duplicate out of the locked block. The first registration stays in place, and only
  // the newcomer's task fails.
  std::optional<IncomingEdge> refused;
  {
    std::lock_guard lock(mu_);
    if (incoming_.contains(edge.key)) {
      refused.emplace(std::move(edge));
    } else {
      // Copied out, as the edge that holds it is moved away below.
      const EdgeKey key = edge.key;
      keys_by_task_[edge.task->task_id()].push_back(key);
      incoming_.emplace(key, std::move(edge));
      return;
    }
  }
  (void)refused->task.fail(ClusterError::duplicate_incoming_edge().to_error());
}

std::optional<IncomingEdge> EdgeNetwork::take_incoming(const EdgeKey& key) {
  std::lock_guard lock(mu_);
  auto it = incoming_.find(key);
  if (it == incoming_.end()) return std::nullopt;
  IncomingEdge edge = std::move(it->second);
  incoming_.erase(it);
  // Keeps the index in step with the table; a task's entry goes with its last key.
  if (auto k = keys_by_task_.find(edge.task->task_id()); k != keys_by_task_.end()) {
    std::erase(k->second, key);
    if (k->second.empty()) keys_by_task_.erase(k);
  }
  return edge;
}

// Tasks without registrations are skipped, and an id listed twice finds nothing the second time.
void EdgeNetwork::fail_task_registrations(std::span<const u128> task_ids, const Error& error) {
  std::vector<IncomingEdge> failed;
  {
    std::lock_guard lock(mu_);
    for (const u128 id : task_ids) {
      auto k = keys_by_task_.find(id);
      if (k == keys_by_task_.end()) continue;
      for (const EdgeKey& key : k->second) {
        auto it = incoming_.find(key);
        if (it == incoming_.end()) continue;
        failed.push_back(std::move(it->second));
        incoming_.erase(it);
      }
      keys_by_task_.erase(k);
    }
  }
  for (IncomingEdge& edge : failed) (void)edge.task.fail(error);
}

void EdgeNetwork::begin_outgoing_edge(const runtime::RuntimeExecutionContext& task,
                                      queries::PortReceiver receiver, u128 node, EdgeKey key,
                                      std::uint64_t columns, std::uint64_t capacity) {
  OutgoingEdgeCommand c{.kind = OutgoingEdgeCommand::Kind::Begin,
                        .task = task,
                        .receiver = std::move(receiver),
                        .columns = columns,
                        .row_limit = runtime::channel_capacity(capacity),
                        .revoked = std::nullopt,
                        .node = node,
                        .key = key};
  std::lock_guard lock(mu_);
  // Commands for one node keep their call order. Nothing is checked here: a second begin for a key
  // is refused later, by the connection that handles it.
  outgoing_[node].push_back(std::move(c));
}

void EdgeNetwork::revoke_outgoing_edge(const runtime::RuntimeExecutionContext& task,
                                       queries::PortSender revoked, u128 node, EdgeKey key) {
  OutgoingEdgeCommand c{.kind = OutgoingEdgeCommand::Kind::Revoke,
                        .task = task,
                        .receiver = std::nullopt,
                        .columns = 0,
                        .row_limit = 0,
                        .revoked = std::move(revoked),
                        .node = node,
                        .key = key};
  std::lock_guard lock(mu_);
  outgoing_[node].push_back(std::move(c));
}

OutgoingCommands EdgeNetwork::take_outgoing() {
  OutgoingCommands taken;
  std::lock_guard lock(mu_);
  // The swap leaves an empty table, so each command is handed out once. An empty result makes the
  // dispatcher pause before asking again.
  taken.swap(outgoing_);
  return taken;
}

std::size_t EdgeNetwork::incoming_count() const {
  std::lock_guard lock(mu_);
  return incoming_.size();
}

}  // namespace oskel::cluster::edges
