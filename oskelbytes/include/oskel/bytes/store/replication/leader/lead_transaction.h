#pragma once

// The leader's transaction of a replication step: a read of the model on a kernel that leads.

#include <cstdint>

#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

class LeadTransaction {
 public:
  // Under the sync lock: InvalidState on a closed kernel, MetadataPoisoned, NotLeader
  // "replication_lead_transaction" on a follower; otherwise a read of the current model.
  static Result<LeadTransaction, KernelError> begin(Kernel& kernel);

  // Raises the store's cluster generation by one in one execution and returns the new value.
  // Stops the program with "attempt to wrap cluster generation" at the largest value.
  Result<std::uint64_t, KernelError> next_cluster_generation();

  // Completes the read.
  void complete() { read_.complete(); }

  const KernelReadTransaction& view() const { return read_; }

 private:
  explicit LeadTransaction(KernelReadTransaction read) : read_(std::move(read)) {}

  KernelReadTransaction read_;
};

}  // namespace oskel::bytes
