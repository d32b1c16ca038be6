/*
 * Opens a store at the level a command needs: its files under the lock, its recovered metadata,
 * the running store, or a full namespace. The store opens share one set of parameters, and a
 * caller already holding the lock must hand it over to get a running store.
 */
#include "oskel/tl/operation/store_open.h"

#include <utility>

#include "oskel/bytes/store/open/store_open.h"
#include "oskel/tl/utility_error.h"

namespace oskel::tl {

Result<LockedFileSet, bytes::StoreError> open_file_set(const std::filesystem::path& lock_path) {
  using Kind = bytes::StoreError::Kind;
  auto files = bytes::StoreFiles::from_path(lock_path);
  if (!files) return fail(bytes::StoreError(Kind::OpenFileSet, files.error().to_error()));
  // The lock path comes from the resolved files, so they must be resolved first. The lock then
  // travels inside the returned set and is held as long as that set keeps it.
  auto lock = bytes::StoreLock::acquire(files->metadata_path());
  if (!lock) return fail(bytes::StoreError(Kind::Lock, lock.error().to_error()));
  return LockedFileSet{lock_path, std::move(*files), std::move(*lock)};
}

bytes::StoreParams utility_store_params() { return bytes::StoreParams{}; }

Result<bytes::Metadata> recover_with_defaults(const LockedFileSet& set) {
  return bytes::Metadata::recover(set.files, utility_store_params());
}

Result<std::shared_ptr<bytes::Store>, bytes::StoreError> open_released(LockedFileSet set) {
  // Copied first, because the moves below empty the set and the open still needs the path.
  std::filesystem::path path = set.lock_path;
  {
    // Closing the handle releases the lock before the store's own open takes it again.
    bytes::StoreLock released = std::move(set.lock);
  }
  { LockedFileSet rest = std::move(set); }
  return bytes::Store::open(path, bytes::kOpenStandalone, utility_store_params());
}

Result<std::shared_ptr<bytes::Store>, bytes::StoreError> open_store(
    const std::filesystem::path& lock_path) {
  return bytes::Store::open(lock_path, bytes::kOpenStandalone, utility_store_params());
}

Result<runtime::NamespaceHandle> open_store_namespace(
    const assembly::StoreNamespaceOptions& options) {
  // Refused before anything is opened, so this failure leaves nothing to close.
  if (options.cluster) {
    return fail(UtilityError::invalid_arg("clustered storage is not supported on this platform")
                    .to_error());
  }
  // The utility holds no network transport: its `sys_metrics` has no network counters.
  assembly::StoreNamespaceOptions local = options;
  // Changed on a copy, which overrides whatever the caller asked for.
  local.network_transport = false;
  return assembly::StoreNamespace::open(local);
}

Result<runtime::NamespaceHandle> open_store_namespace(const std::filesystem::path& lock_path) {
  assembly::StoreNamespaceOptions options;
  options.store_path = lock_path;
  // Assembled as the shared library assembles a store, its rowset cache included.
  options.rowset_cache = true;
  return open_store_namespace(options);
}

}  // namespace oskel::tl
