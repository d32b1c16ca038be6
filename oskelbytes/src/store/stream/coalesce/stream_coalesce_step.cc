#include "oskel/bytes/store/stream/coalesce/stream_coalesce_step.h"

#include <utility>

namespace oskel::bytes {

namespace {

// The store's maintenance transaction, or the store error that stands for not getting it.
Result<KernelMaintenanceTransaction, StoreError> begin_maintenance(Kernel& kernel) {
  BeginMaintenance begun = kernel.begin_maintenance();
  if (begun.in_progress()) return fail(StoreError::maintenance_already_running());
  if (begun.failed()) {
    return fail(StoreError(StoreError::Kind::BeginTransaction, begun.error().to_error()));
  }
  return std::move(begun).take();
}

}  // namespace

Result<bool, StoreError> coalesce_next_stream(Kernel& kernel, const StreamCoalesceStore& store) {
  auto txn = begin_maintenance(kernel);
  if (!txn) return fail(std::move(txn).error());
  // On a failure the transaction is dropped uncompleted: its drop completes it as dirty.
  auto did = stream_coalesce_next(*txn, store);
  if (!did) return fail(StoreError(StoreError::Kind::CoalesceStream, did.error().to_error()));
  txn->complete_locked();
  return *did;
}

Result<void, StoreError> coalesce_all_streams(Kernel& kernel, const StreamCoalesceStore& store) {
  auto txn = begin_maintenance(kernel);
  if (!txn) return fail(std::move(txn).error());
  if (auto all = stream_coalesce_all(*txn, store); !all) {
    return fail(StoreError(StoreError::Kind::CoalesceStream, all.error().to_error()));
  }
  txn->complete_locked();
  return {};
}

}  // namespace oskel::bytes
