#include "oskel/bytes/store/store.h"

#include <utility>

#include "oskel/bytes/store/store_metrics.h"

namespace oskel::bytes {

void Store::on_become_leader(PromotionCallback callback) {
  std::lock_guard lock(callbacks_mu_);
  promotion_callbacks_.push_back(std::move(callback));
}

Result<void, StoreError> Store::become_leader() {
  if (auto r = kernel_->become_leader(); !r) {
    return fail(StoreError(StoreError::Kind::BecomeLeader, r.error().to_error()));
  }
  std::vector<PromotionCallback> callbacks;
  {
    std::lock_guard lock(callbacks_mu_);
    callbacks.swap(promotion_callbacks_);
  }
  for (auto& callback : callbacks) {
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

}  // namespace oskel::bytes
