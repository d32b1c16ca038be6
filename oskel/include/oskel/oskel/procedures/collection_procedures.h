#pragma once

// `sp_create_document_collection` and `sp_set_document_collection_value`: a query creates a
// named document collection (with its namespace object) unless it exists, or stores one JSON
// object under a 128-bit id in a collection.
//
// Creation goes through the store's collection registry, whose handler reserves the name in the
// namespace, creates the collection and registers its object, so a collection never exists
// without its object. A name of one of the store's fixed objects is refused before anything
// else, in every configuration of the store (see fixed_object_names.h).

#include <memory>
#include <string>
#include <string_view>

#include "oskel/bytes/store/stream/index/collection_registry.h"
#include "oskel/oskel/procedures/storage_procedure_frame.h"
#include "oskel/runtime/namespace/object.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::procedures {

inline constexpr ErrorDomain kCollectionProcedureDomain{"document collection procedure",
                                                        ErrorCategory::kInvalidInput};

class CollectionProcedureError : public TableError<CollectionProcedureError> {
 public:
  enum class Kind : int {
    CreateNameArgument,
    SetNameArgument,
    SetIdArgument,
    SetValueArgument,
    MissingCollection,
    FixedObjectName,
  };
  static constexpr const ErrorDomain& kDomain = kCollectionProcedureDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"CreateNameArgument",
       "the first argument to `sp_create_document_collection` must be the collection name"},
      {"SetNameArgument",
       "the first argument to `sp_set_document_collection_value` must be the collection name"},
      {"SetIdArgument",
       "the second argument to `sp_set_document_collection_value` must be a numeric identifier"},
      {"SetValueArgument",
       "the third argument to `sp_set_document_collection_value` must be an object"},
      {"MissingCollection", "the document collection `{name}` does not exist", {"name"}},
      {"FixedObjectName", "the name `{name}` is reserved for a system object", {"name"}},
  };
  static CollectionProcedureError argument(Kind kind) { return {kind, {}}; }
  static CollectionProcedureError missing_collection(std::string_view name) {
    return {Kind::MissingCollection, {std::string(name)}};
  }
  static CollectionProcedureError fixed_object_name(std::string_view name) {
    return {Kind::FixedObjectName, {std::string(name)}};
  }

 private:
  friend TableError;
  using TableError::TableError;
};

// "the document collection `{name}` does not exist"
Error missing_collection_error(std::string_view name);

// Creates the collection `name` through the registry unless it exists; a fixed object's name is
// refused (FixedObjectName) and nothing is created.
Result<void> create_document_collection(const bytes::CollectionRegistry& registry,
                                        std::string_view name);

// `sp_create_document_collection(collection_name)`: one empty row.
class CreateDocumentCollectionProcedure final : public StorageProcedure {
 public:
  explicit CreateDocumentCollectionProcedure(bytes::CollectionRegistry registry);
  runtime::TypeIdentity type_id() const override;
  std::unique_ptr<ProcedureBody> make_body() const override;

 private:
  bytes::CollectionRegistry registry_;
};

// `sp_set_document_collection_value(collection_name, id, value)`: one empty row.
class SetDocumentCollectionValueProcedure final : public StorageProcedure {
 public:
  explicit SetDocumentCollectionValueProcedure(bytes::CollectionRegistry registry);
  runtime::TypeIdentity type_id() const override;
  std::unique_ptr<ProcedureBody> make_body() const override;

 private:
  bytes::CollectionRegistry registry_;
};

runtime::ObjectHandle make_sp_create_document_collection(const bytes::CollectionRegistry& registry);
runtime::ObjectHandle make_sp_set_document_collection_value(
    const bytes::CollectionRegistry& registry);

}  // namespace oskel::procedures
