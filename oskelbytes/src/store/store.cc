/*
 * The facade over the kernel: it switches the store between leader and follower, opens metadata
 * reads and hands out cluster generations, wrapping kernel errors in a StoreError kind that names
 * the failed step. Promotion callbacks are collected under a mutex and run by the next successful
 * become_leader.
 */
#include "oskel/bytes/store/store.h"

#include <utility>

#include "oskel/bytes/store/replication/leader/lead_transaction.h"
#include "oskel/bytes/store/open/store_open.h"
#include "oskel/bytes/store/store_metrics.h"

namespace oskel::bytes {

Store::Store(std::shared_ptr<Kernel> kernel, std::shared_ptr<StoreResources> resources)
    : resources_(std::move(resources)), kernel_(std::move(kernel)) {
  if (resources_ && kernel_) {
    // The release holds the resources: a store dropped before its kernel was closed keeps its
    // lock as long as the kernel, which may still be writing, lives.
    kernel_->release_lock_when_idle([held = resources_] { held->lock.release(); });
  }
}

void Store::on_become_leader(PromotionCallback callback) {
  std::lock_guard lock(callbacks_mu_);
  promotion_callbacks_.push_back(std::move(callback));
}

Result<void, StoreError> Store::become_leader() {
  // The kernel is promoted first; if that fails, the callbacks stay registered for a later
  // attempt.
  if (auto r = kernel_->become_leader(); !r) {
    return fail(StoreError(StoreError::Kind::BecomeLeader, r.error().to_error()));
  }
  std::vector<PromotionCallback> callbacks;
  {
    std::lock_guard lock(callbacks_mu_);
    // Swapping the list out lets the callbacks run without the lock, so one may register another,
    // which then waits for the next promotion. It also means each registration runs at most once.
    callbacks.swap(promotion_callbacks_);
  }
  for (auto& callback : callbacks) {
    // A failing callback is only counted; the remaining ones still run and the promotion stands.
    if (!callback()) StoreMetrics::get().store_become_leader_callback_failed.add();
  }
  StoreMetrics::get().store_become_leader.add();
  return {};
}

Result<void, StoreError> Store::become_follower() {
  if (auto r = kernel_->become_follower(); !r) {
    return fail(StoreError(StoreError::Kind::BecomeFollower, r.error().to_error()));
  }
  StoreMetrics::get().store_become_follower.add();
  return {};
}

Result<MetadataReader, StoreError> Store::read_metadata() {
  auto tx = kernel_->read();
  if (!tx) return fail(StoreError(StoreError::Kind::BeginTransaction, tx.error().to_error()));
  // The transaction moves into the reader, so the reader decides how long it lives.
  return MetadataReader(std::move(*tx));
}

Result<std::uint64_t, StoreError> Store::next_cluster_generation() {
  auto tx = LeadTransaction::begin(*kernel_);
  if (!tx) return fail(StoreError(StoreError::Kind::BeginTransaction, tx.error().to_error()));
  auto generation = tx->next_cluster_generation();
  // Completed before the result is examined, so the transaction is ended on the error path as
  // well.
  tx->complete();
  if (!generation) {
    return fail(StoreError(StoreError::Kind::NextClusterGeneration, generation.error().to_error()));
  }
  return *generation;
}

// The writability switch the facade offers outside open.
Result<void, StoreError> Store::make_writable() {
  if (auto r = kernel_->make_writable(); !r) {
    return fail(StoreError(StoreError::Kind::MakeWritable, r.error().to_error()));
  }
  return {};
}

}  // namespace oskel::bytes
