/*
 * Connects a store to the snapshot machinery of queries. Both create overloads begin one read
 * transaction and pass a failure to begin it on as a general error; they differ in whether the
 * transaction goes to the caller's sink or into a query snapshot. SysStorage is the runtime object
 * that offers these operations over the store handle it holds.
 */
#include "oskel/oskel/tables/storage_tables_snapshot.h"

#include <utility>

#include "oskel/oskel/tables/storage_tables_state.h"
#include "oskel/oskel/tables/stream_object_snapshot.h"

namespace oskel::tables {

Result<void> StorageSnapshotOperations::create(const StorageSnapshotSink& put) const {
  auto read = begin_store_read(*store_);
  if (!read) return fail(std::move(read).error().to_error());
  put(std::move(*read));
  return {};
}

Result<void> StorageSnapshotOperations::create(queries::Snapshot& snapshot) const {
  auto read = begin_store_read(*store_);
  if (!read) return fail(std::move(read).error().to_error());
  // The transaction moves into a shared, const snapshot object, so it lives until its last holder
  // lets go.
  return add_storage_source(snapshot,
                            std::shared_ptr<const StorageEngineSnapshot>(
                                std::make_shared<StorageEngineSnapshot>(std::move(*read))));
}

runtime::TypeIdentity SysStorage::type_id() const {
  return runtime::type_identity("oskel::tables::SysStorage");
}

void SysStorage::provide(runtime::CapabilityRequest& request) const {
  runtime::provide_in_order<runtime::SysStorageCapabilities>(request, *this);
}

std::unique_ptr<runtime::CreateSnapshotOperations> SysStorage::build(
    std::type_identity<runtime::CreateSnapshotCapability>, runtime::NoInput) const {
  return std::make_unique<StorageSnapshotOperations>(store_);
}

runtime::ObjectHandle make_sys_storage(StoreHandle store) {
  return std::make_shared<SysStorage>(std::move(store));
}

}  // namespace oskel::tables
