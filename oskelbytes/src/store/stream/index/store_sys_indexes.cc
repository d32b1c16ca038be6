// The "sys_indexes" collection of index declarations exists on every leader: created when the
// store is assembled as a leader, or when a follower is promoted.

#include <string>
#include <utility>

#include "oskel/bytes/store/stream/index/collection_registry.h"
#include "oskel/bytes/store/store.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {
namespace {

constexpr std::string_view kSysIndexes = "sys_indexes";

// Asks the handlers to create the collection unless the current model lists it already.
Result<void> ensure_collection(const std::shared_ptr<Store>& store,
                               const CollectionRegistry::Handlers& handlers,
                               std::string_view name) {
  auto read = store->kernel().read();
  if (!read)
    return fail(StoreError(StoreError::Kind::BeginTransaction, read.error().to_error()).to_error());
  const bool exists = read->model().docs.find(name) != nullptr;
  read->complete();
  if (exists) return {};
  return CollectionRegistry::create(
      handlers, CollectionDescription{std::make_shared<const std::string>(name), store});
}

}  // namespace

void CollectionRegistry::on_create(CollectionCreationHandler handler) {
  if (handlers_.use_count() != 1)
    panic("attempt to register on_create callback while handlers are active");
  handlers_->push_back(std::move(handler));
}

Result<ExistingCollections, StoreError> CollectionRegistry::existing_collections() const {
  auto names = store_->document_collection_names();
  if (!names) return fail(std::move(names).error());
  return ExistingCollections{std::move(*names), store_};
}

Result<std::shared_ptr<Store>> Store::register_sys_indexes(std::shared_ptr<Store> store,
                                                           const CollectionRegistry& registry) {
  if (store->kernel().is_leader()) {
    OSKEL_TRY(ensure_collection(store, *registry.handlers(), kSysIndexes));
    return store;
  }
  if (store->kernel().is_leader())
    panic("the store became leader while sys_indexes was registered");
  // The callback lives in the store's own list, so it holds the store weakly: a store that is
  // never promoted must still be freed when its last user lets go.
  std::weak_ptr<Store> weak = store;
  store->on_become_leader([weak, handlers = registry.handlers()]() -> Result<void> {
    std::shared_ptr<Store> promoted = weak.lock();
    if (!promoted) return {};
    if (auto r = ensure_collection(promoted, *handlers, kSysIndexes); !r)
      return fail(StoreError(StoreError::Kind::Callback, std::move(r).error()).to_error());
    return {};
  });
  return store;
}

Result<DocumentCollectionReader, StoreError> Store::open_sys_indexes_reader() {
  auto read = kernel_->read();
  if (!read) return fail(StoreError(StoreError::Kind::BeginTransaction, read.error().to_error()));
  auto reader = DocumentCollectionReader::open_full_scan(std::move(*read), kSysIndexes, false);
  if (!reader)
    return fail(StoreError(StoreError::Kind::ReadDocumentCollection, reader.error().to_error()));
  return std::move(*reader);
}

}  // namespace oskel::bytes
