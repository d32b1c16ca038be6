#pragma once

// The store as the cluster's procedures see it: its kernel, and the steps of switching roles and
// of raising the cluster generation, with the store's own errors and counters around the
// kernel's.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "oskel/bytes/store/kernel/model/metadata_reader.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/bytes/store/store_error.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

class Store {
 public:
  // Run once after the next successful promotion; a failure is counted and dropped.
  using PromotionCallback = std::function<Result<void>()>;

  explicit Store(std::shared_ptr<Kernel> kernel) : kernel_(std::move(kernel)) {}

  // Kernel::become_leader, then every registered promotion callback once, in registration order;
  // counts STORE_BECOME_LEADER. A kernel failure is BecomeLeader around it.
  Result<void, StoreError> become_leader();
  // Kernel::become_follower; counts STORE_BECOME_FOLLOWER. A kernel failure is BecomeFollower.
  Result<void, StoreError> become_follower();
  // Begins a lead transaction (a failure is BeginTransaction), raises the cluster generation (a
  // failure is NextClusterGeneration) and completes the transaction.
  Result<std::uint64_t, StoreError> next_cluster_generation();

  // A reader over every data file of the current model, on a new read transaction; a kernel that
  // refuses the read is BeginTransaction around its error.
  Result<MetadataReader, StoreError> read_metadata();

  void on_become_leader(PromotionCallback callback);

  Kernel& kernel() const { return *kernel_; }
  const std::shared_ptr<Kernel>& kernel_handle() const { return kernel_; }

 private:
  std::shared_ptr<Kernel> kernel_;
  std::mutex callbacks_mu_;
  std::vector<PromotionCallback> promotion_callbacks_;
};

}  // namespace oskel::bytes
