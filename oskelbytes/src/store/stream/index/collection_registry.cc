// Creating document collections through the registry's handlers, and listing the existing ones.

#include "oskel/bytes/store/stream/index/collection_registry.h"

#include <utility>

#include "oskel/bytes/store/store.h"
#include "oskel/runtime/close_handlers.h"

namespace oskel::bytes {

Result<void> CollectionRegistry::create(const Handlers& handlers,
                                        const CollectionDescription& description) {
  // The handlers run as close handlers do: each gets its chance, and their failures are joined.
  runtime::CloseHandlers<CollectionDescription> all;
  for (const CollectionCreationHandler& handler : handlers) all.add(handler);
  return all.run(description);
}

Result<void> CollectionRegistry::create(std::string_view name) const {
  auto existing = store_->find_document_collections_named(name);
  if (!existing) return fail(existing.error().to_error());
  if (!existing->empty()) return {};
  return create(*handlers_,
                CollectionDescription{std::make_shared<const std::string>(name), store_});
}

}  // namespace oskel::bytes
