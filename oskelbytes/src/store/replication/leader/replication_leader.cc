/*
 * Claims a follower's exchange slot and records the result of an exchange, each under the kernel
 * lock and only in the leader role. begin_exchange returns an exchange that is still running,
 * flagged as such, instead of replacing it. update_leader_state refuses a cancelled exchange and
 * otherwise stores its report.
 */
#include "oskel/bytes/store/replication/leader/replication_leader.h"

#include <utility>

#include "oskel/bytes/store/kernel/transactions/kernel.h"

namespace oskel::bytes {

Result<ReplicationLeader::Begun, KernelError> ReplicationLeader::begin_exchange(
    Kernel& kernel, const InstanceId& follower) {
  LockedKernel locked(kernel);
  LeaderModel* model = locked->role.leader();
  if (!model) return fail(KernelError::not_leader("update_leader_state"));
  // The sweep may erase entries, so it has to run before the lookup takes an iterator.
  ExchangeRegistry::maybe_sweep(*model);
  if (auto it = model->followers().find(follower); it != model->followers().end()) {
    FollowerEntry& entry = it->second;
    if (entry.active_exchange) {
      if (!entry.active_exchange->cancelled()) {
        return Begun{{entry.active_exchange, entry.exchange_follower, entry.exchange_started},
                     true};
      }
      // A cancelled exchange still fills the slot, and set_active_exchange would panic on it.
      entry.active_exchange.reset();
    }
  }
  return Begun{model->set_active_exchange(follower), false};
}

Result<void, KernelError> ReplicationLeader::update_leader_state(
    Kernel& kernel, const LeaderModel::Exchange& exchange,
    std::shared_ptr<const FollowerReport> report) {
  LockedKernel locked(kernel);
  LeaderModel* model = locked->role.leader();
  if (!model) return fail(KernelError::not_leader("update_leader_state"));
  // The hold lives until the return, so it spans both the cancelled check and the writes to the
  // entry.
  auto hold = exchange.handle->hold();
  if (exchange.handle->cancelled_held(hold)) return fail(KernelError(KernelError::Kind::Cancelled));
  const WallTime now = WallClock::now();
  auto it = model->followers().find(exchange.follower);
  if (it == model->followers().end()) {
    FollowerEntry entry;
    entry.exchange_follower = exchange.follower;
    entry.exchange_started = exchange.started;
    entry.first_recorded = now;
    it = model->followers().emplace(exchange.follower, std::move(entry)).first;
  }
  FollowerEntry& entry = it->second;
  // Clears the slot only if it still belongs to this exchange; another one stays active.
  if (entry.active_exchange == exchange.handle) entry.active_exchange.reset();
  entry.last_report = std::move(report);
  entry.reported_at = now;
  entry.reported_exchange_started = exchange.started;
  return {};
}

}  // namespace oskel::bytes
