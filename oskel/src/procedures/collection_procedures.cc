/*
 * Runs two stored procedures over document collections: one creates a named collection, the other
 * writes a JSON object under an integer id into a collection that already exists. The registry
 * travels from the procedure object into the body made for a call, and the body does the work in
 * run. Arguments are checked first, then the task budget, and only then is the registry used.
 * Success is one row without values; a failure comes back as an error instead.
 */
#include "oskel/oskel/procedures/collection_procedures.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "oskel/oskel/assembly/fixed_object_names.h"
#include "oskel/oskel/procedures/collection_objects.h"
#include "oskel/runtime/capabilities/write_transaction.h"
#include "oskel/value/json/write.h"

namespace oskel::procedures {

using Kind = CollectionProcedureError::Kind;

Error missing_collection_error(std::string_view name) {
  return CollectionProcedureError::missing_collection(name).to_error();
}

Result<void> create_document_collection(const bytes::CollectionRegistry& registry,
                                        std::string_view name) {
  // The name check comes before the registry is asked, so a collection cannot be created here
  // under the name of a fixed object. Code that calls registry.create directly does not get this
  // check.
  if (assembly::is_fixed_object_name(name)) {
    return fail(CollectionProcedureError::fixed_object_name(name).to_error());
  }
  return registry.create(name);
}

namespace {

Error argument_error(Kind kind) { return CollectionProcedureError::argument(kind).to_error(); }

class CreateDocumentCollectionBody final : public ProcedureBody {
 public:
  explicit CreateDocumentCollectionBody(bytes::CollectionRegistry registry)
      : registry_(std::move(registry)) {}

  Result<void> run(ProcedureCall& call, value::RowSink& sink) override {
    // The arguments are read by position with no length check here, so the call must arrive with
    // as many values as the signature has parameters.
    const std::optional<std::string_view> name = argument_text(call.arguments[0]);
    if (!name) return fail(argument_error(Kind::CreateNameArgument));
    OSKEL_TRY(call.task.check_budget());
    OSKEL_TRY(create_document_collection(registry_, *name));
    return emit_row(sink, {});
  }

 private:
  bytes::CollectionRegistry registry_;
};

class SetDocumentCollectionValueBody final : public ProcedureBody {
 public:
  explicit SetDocumentCollectionValueBody(bytes::CollectionRegistry registry)
      : registry_(std::move(registry)) {}

  Result<void> run(ProcedureCall& call, value::RowSink& sink) override {
    // Name, id and value are checked in this order, and the first one that fails decides the error
    // kind.
    const std::optional<std::string_view> name = argument_text(call.arguments[0]);
    if (!name) return fail(argument_error(Kind::SetNameArgument));
    const std::optional<u128> id = argument_integer(call.arguments[1]);
    if (!id) return fail(argument_error(Kind::SetIdArgument));
    const Value& document = call.arguments[2];
    if (!document.is_object()) return fail(argument_error(Kind::SetValueArgument));
    std::string text;
    value::write_json_object_value(document.as_members(), text);
    OSKEL_TRY(call.task.check_budget());

    auto existing = registry_.existing_collections();
    if (!existing) return fail(std::move(existing).error().to_error());
    auto& [names, store] = *existing;
    // A set does not create a collection: a name absent from the list ends the call here, before a
    // write transaction exists.
    if (std::ranges::find(names, *name) == names.end()) {
      return fail(missing_collection_error(*name));
    }
    // The store is moved out of the result, so `existing` must not be used for it after this line.
    const CollectionHandle collection{std::make_shared<const std::string>(*name), std::move(store)};
    {
      // Dropped uncommitted on a failure: the collection's write transaction aborts.
      runtime::WriteTransaction context;
      OSKEL_TRY(write_collection_record(collection, context, *id, text));
      OSKEL_TRY(context.commit_enlistments());
    }
    // The row is sent after the commit, so a caller that receives it knows the commit succeeded.
    return emit_row(sink, {});
  }

 private:
  bytes::CollectionRegistry registry_;
};

}  // namespace

// The signature lookup is dereferenced unchecked, so this name has to stay in the signature table.
CreateDocumentCollectionProcedure::CreateDocumentCollectionProcedure(
    bytes::CollectionRegistry registry)
    : StorageProcedure(*storage_procedure_signature("sp_create_document_collection")),
      registry_(std::move(registry)) {}

runtime::TypeIdentity CreateDocumentCollectionProcedure::type_id() const {
  return runtime::type_identity("oskel::procedures::CreateDocumentCollectionProcedure");
}

std::unique_ptr<ProcedureBody> CreateDocumentCollectionProcedure::make_body() const {
  return std::make_unique<CreateDocumentCollectionBody>(registry_);
}

SetDocumentCollectionValueProcedure::SetDocumentCollectionValueProcedure(
    bytes::CollectionRegistry registry)
    : StorageProcedure(*storage_procedure_signature("sp_set_document_collection_value")),
      registry_(std::move(registry)) {}

runtime::TypeIdentity SetDocumentCollectionValueProcedure::type_id() const {
  return runtime::type_identity("oskel::procedures::SetDocumentCollectionValueProcedure");
}

std::unique_ptr<ProcedureBody> SetDocumentCollectionValueProcedure::make_body() const {
  return std::make_unique<SetDocumentCollectionValueBody>(registry_);
}

runtime::ObjectHandle make_sp_create_document_collection(
    const bytes::CollectionRegistry& registry) {
  return std::make_shared<CreateDocumentCollectionProcedure>(registry);
}

runtime::ObjectHandle make_sp_set_document_collection_value(
    const bytes::CollectionRegistry& registry) {
  return std::make_shared<SetDocumentCollectionValueProcedure>(registry);
}

}  // namespace oskel::procedures
