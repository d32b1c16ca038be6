#pragma once

// A store with its namespace and collection registry, wired as store assembly wires them: the
// registry's one creation handler reserves the name, creates the collection in the store and
// registers its object under the reservation.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "oskel/bytes/store/stream/index/collection_registry.h"
#include "oskel/oskel/procedures/collection_objects.h"
#include "oskel/runtime/namespace/namespace.h"
#include "procedure_test_support.h"

namespace oskel::procedures::testing {

class CollectionWorld {
 public:
  CollectionWorld() : registry_(store_.handle()) {
    registry_.on_create(
        [weak = ns_.weak(), calls = calls_](const bytes::CollectionDescription& d) -> Result<void> {
          calls->push_back(*d.name);
          runtime::NamespaceHandle ns = OSKEL_TRY(weak.upgrade());
          runtime::Registration reserved = OSKEL_TRY(ns->reserve(*d.name));
          if (auto created = d.store->create_document_collection(*d.name); !created) {
            return fail(created.error().to_error());
          }
          OSKEL_TRY(
              ns->register_reserved(std::move(reserved), make_collection_object(d.name, d.store)));
          ns.release();
          return {};
        });
  }

  TestStore& store() { return store_; }
  runtime::NamespaceHandle& ns() { return ns_; }
  const bytes::CollectionRegistry& registry() const { return registry_; }
  // The names the creation handler was called with.
  const std::vector<std::string>& handler_calls() const { return *calls_; }

  std::vector<std::string> collection_names() {
    auto names = store_->document_collection_names();
    EXPECT_TRUE(names) << names.error().to_error().full_message();
    return names ? *names : std::vector<std::string>{};
  }

  // Every document of the collection, ascending: (id, JSON text).
  std::vector<std::pair<u128, std::string>> documents(std::string_view name) {
    std::vector<std::pair<u128, std::string>> out;
    auto reader = store_->read_document_collection(name, bytes::DocumentIdRange{}, false);
    EXPECT_TRUE(reader) << reader.error().to_error().full_message();
    if (!reader) return out;
    for (;;) {
      auto doc = reader->next_document();
      EXPECT_TRUE(doc);
      if (!doc || !*doc) break;
      out.emplace_back((*doc)->id, std::string((*doc)->document));
    }
    EXPECT_TRUE(reader->complete());
    return out;
  }

 private:
  TestStore store_;
  runtime::NamespaceHandle ns_ = runtime::Namespace::create();
  std::shared_ptr<std::vector<std::string>> calls_ = std::make_shared<std::vector<std::string>>();
  bytes::CollectionRegistry registry_;
};

}  // namespace oskel::procedures::testing
