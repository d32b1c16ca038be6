#include "oskel/bytes/store/stream/coalesce/stream_coalesce_step.h"

#include <utility>

#include "oskel/bytes/store/payload/store_compression_stats.h"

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

// The coalescer with the store's own trainer for the event stream unless `store` brings one.
StreamCoalesceStore with_store_trainer(Kernel& kernel, const StreamCoalesceStore& store) {
  StreamCoalesceStore out = store;
  if (!out.trainer)
    out.trainer = store_compression_stats(kernel)->get_or_create(StoreFeature::Stream).trainer;
  return out;
}

}  // namespace

Result<bool, StoreError> coalesce_next_stream(Kernel& kernel, const StreamCoalesceStore& store) {
  auto txn = begin_maintenance(kernel);
  if (!txn) return fail(std::move(txn).error());
  // On a failure the transaction is dropped uncompleted: its drop completes it as dirty.
  auto did = stream_coalesce_next(*txn, with_store_trainer(kernel, store));
  if (!did) return fail(StoreError(StoreError::Kind::CoalesceStream, did.error().to_error()));
  txn->complete_locked();
  return *did;
}

Result<void, StoreError> coalesce_all_streams(Kernel& kernel, const StreamCoalesceStore& store) {
  auto txn = begin_maintenance(kernel);
  if (!txn) return fail(std::move(txn).error());
  if (auto all = stream_coalesce_all(*txn, with_store_trainer(kernel, store)); !all) {
    return fail(StoreError(StoreError::Kind::CoalesceStream, all.error().to_error()));
  }
  txn->complete_locked();
  return {};
}

}  // namespace oskel::bytes
