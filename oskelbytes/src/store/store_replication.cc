// The store's role operations and the two sides of a replication exchange.

#include <utility>

#include "oskel/bytes/store/open/store_open.h"
#include "oskel/bytes/store/replication/follower/replication_follower.h"
#include "oskel/bytes/store/replication/leader/replication_leader.h"
#include "oskel/bytes/store/store.h"

namespace oskel::bytes {

Result<void, StoreError> Store::begin_drain() {
  if (auto r = kernel_->begin_drain(); !r) {
    return fail(StoreError(StoreError::Kind::BeginDrain, r.error().to_error()));
  }
  return {};
}

bool Store::is_follower() const { return kernel_->is_follower(); }

bool Store::is_writable() const { return kernel_->is_writable(); }

// Separates two outcomes: an error means the drain attempt failed, while the bool is the kernel's
// own answer, passed on unchanged.
Result<bool, StoreError> Store::try_complete_drain() {
  auto r = kernel_->drain();
  if (!r) return fail(StoreError(StoreError::Kind::TryCompleteDrain, r.error().to_error()));
  return *r;
}

Result<void, StoreError> Store::follow(std::optional<InstanceId> leader) {
  if (auto r = kernel_->follow(leader); !r) {
    return fail(StoreError(StoreError::Kind::Follow, r.error().to_error()));
  }
  return {};
}

// Opens a read transaction just for this one value and copies it out before completing the
// transaction.
Result<std::uint64_t, StoreError> Store::cluster_generation() {
  auto tx = kernel_->read();
  if (!tx) return fail(StoreError(StoreError::Kind::BeginTransaction, tx.error().to_error()));
  const std::uint64_t generation = tx->cluster_generation();
  tx->complete();
  return generation;
}

Result<ReplicationFollower, StoreError> Store::begin_replication_follower(
    const InstanceId& leader) {
  auto tx = kernel_->begin_follow(leader);
  if (!tx) return fail(StoreError(StoreError::Kind::BeginTransaction, tx.error().to_error()));
  // The result has two layers. An error means the transaction could not begin, while a success
  // holding nothing means a follower exchange is already running, reported as its own error.
  if (!*tx) return fail(StoreError::replication_follower_already_running());
  // The follower takes over the transaction, so it stays open after this call returns.
  return ReplicationFollower(kernel_, std::move(**tx), leader);
}

// An empty optional is a success without an exchange, so callers must test for it apart from the
// error.
Result<std::optional<ReplicationLeader>, StoreError> Store::begin_leader_exchange(
    const InstanceId& follower, const std::optional<SnapshotNumber>& from_snapshot) {
  auto r = ReplicationLeader::begin(kernel_, instance_id(), follower, from_snapshot);
  if (!r) return fail(StoreError(StoreError::Kind::ReplicationRead, r.error().to_error()));
  return std::move(*r);
}

InstanceId Store::instance_id() const {
  // Without resources the id is a default-constructed one, not an error.
  return resources_ ? resources_->instance_id : InstanceId{};
}

}  // namespace oskel::bytes
