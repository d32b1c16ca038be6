#pragma once

// The store's side of the document collection registry: the store, and the handlers that create a
// collection when asked. Store assembly adds the one handler that creates the collection in the
// store and registers its object in the store's namespace under a reserved name; the store only
// hands creation requests to it, so a collection never exists in the store without its object.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/bytes/store/store_error.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

class Store;

// A collection to create: its name and the store that will hold it.
struct CollectionDescription {
  std::shared_ptr<const std::string> name;
  std::shared_ptr<Store> store;
};

// The collections a store holds, and the store.
struct ExistingCollections {
  std::vector<std::string> names;
  std::shared_ptr<Store> store;
};

using CollectionCreationHandler = std::function<Result<void>(const CollectionDescription&)>;

class CollectionRegistry {
 public:
  using Handlers = std::vector<CollectionCreationHandler>;

  explicit CollectionRegistry(std::shared_ptr<Store> store)
      : store_(std::move(store)), handlers_(std::make_shared<Handlers>()) {}

  // Appends a handler. Only while no one else holds the handler list (handlers are added during
  // assembly, before any creation can run); otherwise the program stops with "attempt to register
  // on_create callback while handlers are active".
  void on_create(CollectionCreationHandler handler);

  // Hands the request to every handler in order. Every handler runs, also after a failure; the
  // outcome is success, the single failure, or one error whose text is each failure's text
  // followed by a line feed.
  static Result<void> create(const Handlers& handlers, const CollectionDescription& description);

  // Creates the collection `name` unless the store lists one of that name byte for byte (then
  // nothing happens): the handlers receive the name as a new shared string and the store. The
  // store's listing fails with BeginTransaction when no read can begin.
  Result<void> create(std::string_view name) const;
  // The names of the store's collections (Store::document_collection_names) with the store.
  Result<ExistingCollections, StoreError> existing_collections() const;

  const std::shared_ptr<Store>& store() const { return store_; }
  // A shared reference to the handler list, for work that outlives this call.
  std::shared_ptr<const Handlers> handlers() const { return handlers_; }

 private:
  std::shared_ptr<Store> store_;
  std::shared_ptr<Handlers> handlers_;
};

}  // namespace oskel::bytes
