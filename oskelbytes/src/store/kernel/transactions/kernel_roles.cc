// The kernel's role switches and its follower association.

#include <utility>

#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/bytes/store/replication/follower/follow_transaction.h"
#include "oskel/bytes/store/metadata/metadata.h"
#include "oskel/bytes/store/metadata/store_params.h"
#include "oskel/bytes/store/random_file_id.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/bytes/store/tick/tick_block_buffer.h"
#include "oskel/bytes/store/tick/tick_observer.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {

LeaderModel new_leader_model(const FileId& group, const Metadata& md) {
  // Timeouts that cannot be read cause a panic, not an error, so the callers have no failure to
  // handle.
  auto timeouts = StoreParams::read_replication_timeouts(md);
  if (!timeouts) panic("invalid const value len");
  return LeaderModel(group, timeouts->first, timeouts->second);
}

// A follower keeps a missing replication group as an empty optional, while a leader needs a value
// and falls back to a default FileId.
KernelRole initial_role(const Metadata& md, bool follower) {
  if (follower) return KernelRole::follower(FollowerModel(md.read_replication_group()));
  return KernelRole::leader(new_leader_model(md.read_replication_group().value_or(FileId{}), md));
}

namespace {

void metrics_write_lock_acquired() { StoreMetrics::get().kernel_write_lock_acquired.add(); }
void metrics_write_lock_released() { StoreMetrics::get().kernel_write_lock_released.add(); }

// The checks both switches share: the state, then the stops for running work.
std::optional<KernelError> check_switch(LockedKernel& locked, const char* role) {
  // Tested first, so that a switch asked for too early gets an ordinary error. In Drained no
  // maintenance or writer may remain; finding one means the kernel's own bookkeeping is broken,
  // hence the panics.
  if (locked->state != KernelState::Drained) return KernelError::invalid_state(locked->state);
  if (locked->active_maintenance) {
    panic(std::string("attempt to become a ") + role + " while maintenance is active");
  }
  if (locked->active_writer)
    panic(std::string("attempt to become a ") + role + " while a write is active");
  return std::nullopt;
}

}  // namespace

Result<void, KernelError> Kernel::become_leader() {
  LockedKernel locked(*this);
  if (auto refused = check_switch(locked, "leader")) return fail(std::move(*refused));
  // A kernel that already leads keeps its LeaderModel and merely becomes Writable again, which is
  // how a drained leader resumes.
  if (!locked->role.is_leader()) {
    auto group = locked->metadata.read_cluster_state(random_v4_file_id());
    if (!group) {
      // Returning here leaves both role and state untouched: the kernel stays a Drained follower
      // and the switch can be tried again.
      return fail(KernelError(KernelError::Kind::CommitTransaction, std::move(group).error()));
    }
    locked->role = KernelRole::leader(new_leader_model(*group, locked->metadata));
  }
  locked->state = KernelState::Writable;
  return {};
}

Result<void, KernelError> Kernel::become_follower() {
  LockedKernel locked(*this);
  if (auto refused = check_switch(locked, "follower")) return fail(std::move(*refused));
  if (locked->role.is_leader()) {
    std::optional<FileId> group = locked->metadata.read_replication_group();
    // Must come before the assignment, which replaces the leader role whose exchanges are being
    // cancelled.
    locked->role.cancel_exchanges();
    locked->role = KernelRole::follower(FollowerModel(group));
  }
  locked->state = KernelState::Writable;
  return {};
}

Result<FollowTransaction, KernelError> Kernel::begin_follow() {
  std::shared_ptr<WriteLock> holder = write_lock_;
  // The write permit is awaited before the kernel lock is taken. In the opposite order, a waiting
  // thread would hold the kernel lock and block every other user of it, including a writer that
  // needs it to finish.
  holder->semaphore.acquire();
  metrics_write_lock_acquired();
  LockedKernel locked(*this);
  std::optional<KernelError> refused;
  if (locked->state != KernelState::Writable) {
    refused = KernelError::invalid_state(locked->state);
  } else if (!locked->role.is_follower()) {
    refused = KernelError(KernelError::Kind::NotFollower);
  } else if (locked->metadata.poisoned()) {
    refused = KernelError(KernelError::Kind::MetadataPoisoned);
  }
  // No transaction owns the permit yet, so a refusal must give it back by hand. Without the
  // release, the next writer would wait forever. The metric is paired with the one counted on
  // acquiring.
  if (refused) {
    metrics_write_lock_released();
    holder->semaphore.release();
    return fail(std::move(*refused));
  }
  // Maintenance never begins on a follower, and the drain that holds it leaves the kernel
  // Draining: with the state checked, nothing else holds it.
  if (locked->active_maintenance)
    panic("attempt to begin a follow transaction while maintenance is active");
  const std::uint64_t number = locked->next_number();
  // The number marks the kernel as having a writer, which check_switch looks for, and goes into
  // the transaction too. From the next lines on the transaction holds the permit. shared_from_this
  // requires the kernel to be owned by a shared_ptr.
  locked->active_writer = number;
  StoreMetrics::get().write_transaction_begin.add();
  KernelWriteTransaction write(shared_from_this(), locked->params, number, std::move(holder));
  // The pointer needs no null test: the follower role was checked above under this same lock.
  const std::uint64_t generation = locked->role.follower()->generation();
  return FollowTransaction(start_maintenance(locked), std::move(write), generation);
}

Result<std::optional<FollowTransaction>, KernelError> Kernel::begin_follow(
    const InstanceId& leader) {
  {
    // These checks have their own scope because begin_follow() takes the lock itself. They also
    // answer early, before any wait for the write permit.
    LockedKernel locked(*this);
    if (locked->state != KernelState::Writable)
      return fail(KernelError::invalid_state(locked->state));
    if (locked->metadata.poisoned()) return fail(KernelError(KernelError::Kind::MetadataPoisoned));
    const FollowerModel* follower = locked->role.follower();
    if (!follower) return fail(KernelError(KernelError::Kind::NotFollower));
    // Tested before the comparison so that having no leader is reported as NoLeader, not as
    // LeaderChanged.
    if (follower->leader_state() == FollowerLeaderState::NoLeader) {
      return fail(KernelError(KernelError::Kind::NoLeader));
    }
    if (follower->leader() != leader) return fail(KernelError(KernelError::Kind::LeaderChanged));
    if (locked->active_maintenance) {
      StoreMetrics::get().maintenance_transaction_begin_failed_in_progress.add();
      // Running maintenance is not an error: the caller gets success with an empty optional and
      // can try again later.
      return std::optional<FollowTransaction>();
    }
  }
  auto tx = begin_follow();
  if (!tx) return fail(std::move(tx).error());
  // The leader may have changed while the write lock was awaited.
  {
    LockedKernel locked(*this);
    const FollowerModel* follower = locked->role.follower();
    if (!follower || follower->generation() != tx->follower_generation()) {
      return fail(KernelError(KernelError::Kind::LeaderChanged));
    }
  }
  StoreMetrics::get().follow_transaction_begin.add();
  return std::optional<FollowTransaction>(std::move(*tx));
}

bool Kernel::is_follower() {
  LockedKernel locked(*this);
  return locked->role.is_follower();
}

bool Kernel::is_writable() {
  LockedKernel locked(*this);
  return locked->state == KernelState::Writable;
}

// An empty leader is accepted and handed on to the follower model. The kernel's state is not
// checked, so the call also works while draining or drained.
Result<void, KernelError> Kernel::follow(std::optional<InstanceId> leader) {
  LockedKernel locked(*this);
  FollowerModel* follower = locked->role.follower();
  if (!follower) return fail(KernelError(KernelError::Kind::NotFollower));
  follower->set_leader(leader);
  return {};
}

Kernel::~Kernel() {
  // inner_ is used directly, without LockedKernel, because nothing else may be using a kernel that
  // is being destroyed.
  inner_.role.cancel_exchanges();
  // No tick writer is left (each holds the kernel), so the observer has nothing to wait for.
  drop_tick_observer(*this);
  drop_kept_block_buffer(*this);
}

bool Kernel::is_leader() {
  LockedKernel locked(*this);
  return locked->role.is_leader();
}

}  // namespace oskel::bytes
