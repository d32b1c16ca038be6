#pragma once

// How the utility reaches a store: under the lock of its file set alone (check, repair), through
// the byte store opened standalone with the utility's default parameters, or through the store
// assembly (init, exec, open, bench, generate). Every way holds the store's lock while the store
// is open.

#include <filesystem>
#include <memory>
#include <string>

#include "oskel/bytes/store/metadata/metadata.h"
#include "oskel/bytes/store/metadata/store_params.h"
#include "oskel/bytes/store/store.h"
#include "oskel/bytes/store/store_error.h"
#include "oskel/bytes/store/open/store_files.h"
#include "oskel/bytes/store/kernel/store_lock.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/std/error.h"

namespace oskel::tl {

// A store's file locations with the held lock on its `.oskel` file. Dropping it closes the lock
// file, which releases the lock.
struct LockedFileSet {
  std::filesystem::path lock_path;
  bytes::StoreFiles files;
  bytes::StoreLock lock;
};

// Derives the store's files from the path of its `.oskel` file (a failure is the store error
// "error opening the store file set") and takes the lock of stem.oskel in that directory without
// waiting ("error attempting to lock the store": another holder, an open failure, or a lock file
// whose first bytes are not the lock file identifier; an empty one gets the identifier written).
Result<LockedFileSet, bytes::StoreError> open_file_set(const std::filesystem::path& lock_path);

// The default store parameters every open of the utility uses (the twenty `const-` values).
bytes::StoreParams utility_store_params();

// The store's metadata recovered with the default parameters, without opening the store; the
// lock stays with the caller. Errors are the recovery's, unchanged.
Result<bytes::Metadata> recover_with_defaults(const LockedFileSet& set);

// Opens the store whose lock a maintenance command holds: the lock is given up first (the store's
// own open takes it again and would fail while it is held), then the store is opened standalone
// with the default parameters. The set is consumed and its lock released whatever the result.
Result<std::shared_ptr<bytes::Store>, bytes::StoreError> open_released(LockedFileSet set);

// The store opened standalone with the default parameters (the engine's own open).
Result<std::shared_ptr<bytes::Store>, bytes::StoreError> open_store(
    const std::filesystem::path& lock_path);

// The store assembly of this build, which has no clustered storage: options carrying cluster
// settings fail with "clustered storage is not supported on this platform" before anything is
// opened; any other options open the store as the engine's assembly does.
Result<runtime::NamespaceHandle> open_store_namespace(
    const assembly::StoreNamespaceOptions& options);

// The store at `lock_path` assembled with every option unset.
Result<runtime::NamespaceHandle> open_store_namespace(const std::filesystem::path& lock_path);

}  // namespace oskel::tl
