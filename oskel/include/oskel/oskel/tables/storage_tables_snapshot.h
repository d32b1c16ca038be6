#pragma once

// `sys_storage`: the store's part of a query snapshot. Its one capability, "create snapshot",
// begins a read transaction of the store and hands it to the snapshot being built, which holds
// it (pinning that store state) until the snapshot is released. A read that cannot begin is the
// store error BeginTransaction, and the snapshot then gets no storage source.

#include <functional>
#include <memory>
#include <string_view>

#include "oskel/oskel/tables/storage_tables.h"
#include "oskel/queries/capabilities/create_snapshot.h"
#include "oskel/runtime/capabilities/create_snapshot.h"

namespace oskel::tables {

// Takes the storage source of a snapshot: the read transaction it pins.
using StorageSnapshotSink = std::function<void(bytes::KernelReadTransaction)>;

class StorageSnapshotOperations final : public queries::QueryCreateSnapshot {
 public:
  explicit StorageSnapshotOperations(StoreHandle store) : store_(std::move(store)) {}
  // Begins the read and puts it into the snapshot through `put`.
  Result<void> create(const StorageSnapshotSink& put) const;
  // The query's snapshot: the read as its `oskel::byte_storage::StorageEngineSnapshot` source.
  Result<void> create(queries::Snapshot& snapshot) const override;

 private:
  StoreHandle store_;
};

class SysStorage final : public runtime::Object {
 public:
  static constexpr std::string_view kName = "sys_storage";

  explicit SysStorage(StoreHandle store) : store_(std::move(store)) {}
  runtime::TypeIdentity type_id() const override;
  std::string_view name() const override { return kName; }
  void provide(runtime::CapabilityRequest& request) const override;

  std::unique_ptr<runtime::CreateSnapshotOperations> build(
      std::type_identity<runtime::CreateSnapshotCapability>, runtime::NoInput) const;

  // The store, for the cluster node's lookup of its storage engine.
  const StoreHandle& store() const { return store_; }

 private:
  StoreHandle store_;
};

}  // namespace oskel::tables
