#pragma once

// "create document collections": an operations handle that creates a document collection by
// name. Only listed: nothing in the system takes it.

#include <memory>
#include <string_view>

#include "oskel/runtime/namespace/capability.h"
#include "oskel/std/error.h"

namespace oskel::runtime {

class CreateDocumentCollectionsOperations {
 public:
  virtual ~CreateDocumentCollectionsOperations() = default;
  // Creates a document collection named `name`.
  virtual Result<void> create(std::string_view name) = 0;
};

struct CreateDocumentCollectionsCapability {
  static constexpr std::string_view kLabel = "create document collections";
  static constexpr std::string_view kTypeName =
      "oskel::capabilities::create_document_collections::CreateDocumentCollectionsCapability";
  using Input = NoInput;
  using Value = std::unique_ptr<CreateDocumentCollectionsOperations>;
};

}  // namespace oskel::runtime
