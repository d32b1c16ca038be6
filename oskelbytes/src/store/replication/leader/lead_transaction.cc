/*
 * Opens a read view on a kernel that is not closed, has sound metadata and holds the leader role,
 * and raises the cluster generation. The checks and the start of the view share one kernel lock,
 * so no other holder of that lock can change the role in between.
 */
#include "oskel/bytes/store/replication/leader/lead_transaction.h"

#include <limits>
#include <utility>

#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {

Result<LeadTransaction, KernelError> LeadTransaction::begin(Kernel& kernel) {
  LockedKernel locked(kernel);
  if (locked->state == KernelState::Closed) {
    return fail(KernelError::invalid_state(KernelState::Closed));
  }
  if (locked->metadata.poisoned()) return fail(KernelError(KernelError::Kind::MetadataPoisoned));
  if (!locked->role.is_leader())
    return fail(KernelError::not_leader("replication_lead_transaction"));
  LeadTransaction tx(kernel.begin_read(locked));
  StoreMetrics::get().replication_leader_begin.add();
  return tx;
}

Result<std::uint64_t, KernelError> LeadTransaction::next_cluster_generation() {
  LockedKernel locked(*read_.kernel());
  const std::uint64_t generation = locked->metadata.read_cluster_generation();
  // Adding one to the maximum would wrap to 0 and make the generation run backwards.
  if (generation == std::numeric_limits<std::uint64_t>::max()) {
    panic("attempt to wrap cluster generation");
  }
  Operations ops;
  ops.set_cluster_generation(generation + 1);
  OSKEL_TRY(kernel_execute(locked, std::move(ops)));
  return generation + 1;
}

}  // namespace oskel::bytes
