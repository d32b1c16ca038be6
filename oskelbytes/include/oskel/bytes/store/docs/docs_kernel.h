#pragma once

// The kernel's side of document collections: looking a collection up in the current model, and
// the two operation sets that change the list (a new collection, a collection moved to a new file
// by a checkpoint). Each takes the sync lock alone, for its own short step; the two changes run
// inside a write transaction, whose write lock they require.

#include <filesystem>
#include <optional>
#include <string_view>

#include "oskel/bytes/store/kernel/model/records.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

// A copy of the collection's entry in the kernel's current docs model, or none.
std::optional<DocumentCollectionModel> find_document_collection(Kernel& kernel,
                                                                std::string_view name);

// Records a new collection living in the file at `path` under a fresh random file id; returns
// the entry it recorded.
Result<DocumentCollectionModel, KernelError> add_document_collection(
    Kernel& kernel, std::string_view name, const std::filesystem::path& path);

// Points the collection at `new_path` (same file id). Once the set has committed, the old file is
// retired: it is dropped from the live set and deleted when no read view still lists it.
Result<void, KernelError> relink_document_collection(Kernel& kernel,
                                                     const DocumentCollectionModel& entry,
                                                     const std::filesystem::path& new_path);

}  // namespace oskel::bytes
