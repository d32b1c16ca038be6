/*
 * Looks up, creates and relinks document collections through the kernel. Lookups read the model
 * under the kernel lock, while changes are queued as operations and applied through the kernel's
 * execute call.
 */
#include "oskel/bytes/store/docs/docs_kernel.h"

#include <string>

#include "oskel/bytes/store/kernel/operations/operations.h"
#include "oskel/bytes/store/random_file_id.h"

namespace oskel::bytes {

std::optional<DocumentCollectionModel> find_document_collection(Kernel& kernel,
                                                                std::string_view name) {
  // The lock lasts until return, and the entry is copied out by value, so the caller holds no
  // pointer into the model after release.
  LockedKernel locked = kernel.lock();
  if (const DocumentCollectionModel* e = locked->model.value()->docs.find(name)) return *e;
  return std::nullopt;
}

Result<DocumentCollectionModel, KernelError> add_document_collection(
    Kernel& kernel, std::string_view name, const std::filesystem::path& path) {
  DocumentCollectionModel entry;
  entry.file_id = random_v4_file_id();
  entry.path = path;
  entry.schema = Schema::Docs;
  entry.name = std::string(name);
  Operations ops;
  ops.add_create_document_collection(entry);
  // A failure returns here, so the caller sees the new file id only when the creation succeeded.
  OSKEL_TRY(kernel.execute(std::move(ops)));
  return entry;
}

Result<void, KernelError> relink_document_collection(Kernel& kernel,
                                                     const DocumentCollectionModel& entry,
                                                     const std::filesystem::path& new_path) {
  Operations ops;
  ops.add_update_document_collection(entry, new_path, entry.schema);
  return kernel.execute(std::move(ops));
}

}  // namespace oskel::bytes
