#pragma once

// The leader's record of query work it handed to followers, and how failures and cancellations
// travel between the nodes.
//
// Every task (a job of the leader's job pile) with a vertex on a follower has one entry: a handle
// on the task's context under the label "vertexes::server::remote_tasks", the input ports of its
// remote vertexes (each mapped to the node that runs the vertex reading it) and an open flag. Each
// "vertexes" connection has a follower state: the tasks sent over it (its active set) and the
// tasks that became inactive since its last exchange.
//
// - A follower reports failed jobs: each id that this follower's active set holds fails its task
//   with "remote failure". Ids of other work (the leader's own queries, other followers' jobs)
//   are ignored: a peer can end only the work it was given.
// - A task ends on the leader (cancelled or failed, or its query let go of it, so that only the
//   registry holds it): the next sweep removes its entry and queues its id as inactive for every
//   follower, whose next response lists it in `inactive_jobs`.
// - A connection fails or the leader stops leading: every task of that follower's active set
//   fails with the connection's error.
//
// One mutex guards the entries, the port map and the active sets; each follower's inactive set
// has a lock of its own. No two are held at once.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "oskel/runtime/context.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::cluster::vertexes {

inline constexpr std::string_view kRemoteTasksLabel = "vertexes::server::remote_tasks";

class RemoteTaskRegistry;

// One "vertexes" connection's share of the registry.
class FollowerState {
 public:
  FollowerState() = default;
  FollowerState(const FollowerState&) = delete;
  FollowerState& operator=(const FollowerState&) = delete;

 private:
  friend class RemoteTaskRegistry;
  // Guarded by the registry's mutex.
  boost::unordered_flat_set<u128, runtime::detail::U128Hash> active_;
  std::mutex inactive_mu_;
  boost::unordered_flat_set<u128, runtime::detail::U128Hash> inactive_;
};

class RemoteTaskRegistry {
 public:
  RemoteTaskRegistry() = default;
  RemoteTaskRegistry(const RemoteTaskRegistry&) = delete;
  RemoteTaskRegistry& operator=(const RemoteTaskRegistry&) = delete;

  // The state of a new connection; the registry keeps a weak reference to it.
  std::shared_ptr<FollowerState> add_follower();

  // Finds or creates the entry of `task`, adds it to the follower's active set and, when
  // `input_port` is given, maps that port to `target_node`.
  void register_task(FollowerState& follower, u128 target_node,
                     const runtime::RuntimeExecutionContext& task, std::optional<u128> input_port);
  // The node that runs the vertex reading `port`.
  std::optional<u128> node_of(u128 port) const;

  // Fails, with "remote failure", each task of `failed_jobs` that this follower's active set
  // holds and that still has an entry; answers how many were failed (each counted as
  // VERTEXES_SERVER_TASK_CANCEL_BY_CLIENT).
  std::uint64_t fail_remote_tasks(FollowerState& follower, std::span<const u128> failed_jobs);
  // Fails every task of the follower's active set that still has an entry with `error`, clears
  // those entries' open flags and empties the active set; answers the old set.
  std::vector<u128> cancel_follower_tasks(FollowerState& follower, const Error& error);
  // The follower's inactive ids (the set is left empty), also removed from its active set.
  std::vector<u128> take_inactive(FollowerState& follower);
  // Removes every entry whose task was cancelled or failed or is held by nothing but the entry,
  // with its ports, and queues its id as inactive for every connected follower.
  void sweep();

  // Held by a connection while it takes a vertex from the pile and places it, so that the
  // producers a consumer's hand-out unblocks are placed, by whichever connection, only once
  // that consumer's port is mapped to its node.
  std::mutex& placement_mutex() { return placement_mu_; }

  // Observers for tests and listings.
  bool has_task(u128 task_id) const;
  std::size_t task_count() const;

 private:
  struct Entry {
    runtime::RuntimeExecutionContext task;
    runtime::OwnerHandle owner;
    std::vector<u128> ports;
    bool open = true;
  };

  std::mutex placement_mu_;
  mutable std::mutex mu_;
  boost::unordered_flat_map<u128, Entry, runtime::detail::U128Hash> tasks_;
  boost::unordered_flat_map<u128, u128, runtime::detail::U128Hash> ports_;
  std::vector<std::weak_ptr<FollowerState>> followers_;
};

}  // namespace oskel::cluster::vertexes
