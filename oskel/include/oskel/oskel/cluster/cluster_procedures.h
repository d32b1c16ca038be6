#pragma once

// The cluster procedures. `sp_lead()` makes the node the leader (draining the store first when its
// role changes), `sp_follow(leader)` makes it follow a node (or none), `sp_cluster_node_upsert(id,
// address)` and `sp_cluster_node_delete(id)` keep the node table; `sp_drain()` drains the store,
// yielding `drained` rows (false until a true row ends the stream), and `sp_cluster_generation()`
// reads the store's cluster generation, advancing it first on a writable leader.
//
// Node numbers are unsigned 128-bit integers or decimals without a fractional part that are not
// negative (7.0 is 7); arguments are checked, in order, before the task's budget is checked and
// before anything changes. The drain waits of `sp_lead` and `sp_follow`, and the false rows of
// `sp_drain`, pause 1 ms between tries so that a long-running writer does not cost a core.

#include <chrono>
#include <cstdint>
#include <memory>

#include "oskel/bytes/store/store.h"
#include "oskel/oskel/cluster/cluster_state.h"
#include "oskel/runtime/namespace/object.h"

namespace oskel::procedures {

// The pause between two tries of a drain.
inline constexpr std::chrono::milliseconds kDrainRetryPause{1};

runtime::ObjectHandle make_sp_cluster_node_delete(std::shared_ptr<cluster::ClusterState> state);
runtime::ObjectHandle make_sp_cluster_node_upsert(std::shared_ptr<cluster::ClusterState> state);
runtime::ObjectHandle make_sp_follow(std::shared_ptr<cluster::ClusterState> state);
// `leader_job_delay_ms` is what the managed thread pool waits before each job while this node
// leads.
runtime::ObjectHandle make_sp_lead(std::shared_ptr<cluster::ClusterState> state,
                                   std::uint64_t leader_job_delay_ms);
runtime::ObjectHandle make_sp_drain(std::shared_ptr<bytes::Store> store);
runtime::ObjectHandle make_sp_cluster_generation(std::shared_ptr<bytes::Store> store);

}  // namespace oskel::procedures
