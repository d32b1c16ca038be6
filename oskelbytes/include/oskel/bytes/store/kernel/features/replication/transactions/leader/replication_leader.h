#pragma once

// The leader's kernel-side steps of an exchange with a follower: beginning it, recording the
// follower's state when it ends, and looking up the files the follower fetches.

#include <memory>
#include <optional>

#include "oskel/bytes/store/kernel/features/replication/model/leader/leader_model.h"
#include "oskel/bytes/store/kernel/transactions/kernel_error.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

class Kernel;

class ReplicationLeader {
 public:
  // The exchange a follower is in, and whether it was already running (then no new one began).
  struct Begun {
    LeaderModel::Exchange exchange;
    bool running = false;
  };

  // Under the sync lock: NotLeader "update_leader_state" on a follower. Sweeps the follower table
  // now and then; answers a running exchange whose handle is not cancelled; clears a cancelled
  // one; otherwise begins a new exchange.
  static Result<Begun, KernelError> begin_exchange(Kernel& kernel, const InstanceId& follower);

  // Under the sync lock and the exchange handle's lock: Cancelled when the handle was cancelled;
  // otherwise ends the follower's active exchange if it is this one and stores the report with the
  // current time (a new entry when the sweep removed it). NotLeader "update_leader_state" on a
  // follower.
  static Result<void, KernelError> update_leader_state(Kernel& kernel,
                                                       const LeaderModel::Exchange& exchange,
                                                       std::shared_ptr<const FollowerReport> report);
};

}  // namespace oskel::bytes
