#pragma once

// The namespace objects of document collections.
//
// - One `CollectionObject` per collection, named after it, makes the collection readable
//   ("select"), writable ("update") and deletable ("delete") by name, and tells the planner that
//   its reader restricts to id ranges, reads backwards and is optimized for raw JSON. It does not
//   close.
// - `sys_document_collections` offers the creation of collections to the rest of the system
//   ("create document collections") and closes the store when the namespace closes ("close").
//
// A record write into a collection enlists the collection's write transaction in the writer's
// transaction at its first write; that transaction holds the store's write lock until the
// writer's transaction commits or aborts, and one that is dropped uncommitted aborts, leaving the
// collection as it was.

#include <array>
#include <chrono>
#include <deque>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "oskel/bytes/store/docs/document_collection_reader.h"
#include "oskel/bytes/store/docs/document_collection_writer.h"
#include "oskel/bytes/store/stream/index/collection_registry.h"
#include "oskel/queries/records/first_stage.h"
#include "oskel/queries/records/record_delete.h"
#include "oskel/bytes/store/store.h"
#include "oskel/bytes/store/store_error.h"
#include "oskel/queries/exec/select_request.h"
#include "oskel/value/json/row_stream.h"
#include "oskel/runtime/capabilities/answer_orders.h"
#include "oskel/runtime/capabilities/write_transaction.h"
#include "oskel/runtime/namespace/capability.h"
#include "oskel/runtime/namespace/object.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::procedures {

// One collection of one store: its name, shared, and the store.
struct CollectionHandle {
  std::shared_ptr<const std::string> name;
  std::shared_ptr<bytes::Store> store;
};

// A collection's write transaction as an enlistment of a writer's transaction.
class CollectionWriteEnlistment final : public runtime::Enlistment {
 public:
  static constexpr std::string_view kTypeName =
      "oskel::procedures::DocumentCollectionWriteTransaction";

  CollectionWriteEnlistment(std::shared_ptr<const std::string> collection,
                            bytes::DocumentCollectionWriter writer)
      : collection_(std::move(collection)), writer_(std::move(writer)) {}

  // The collection writer's commit (WriteDocumentCollection around its error).
  Result<void> commit() override;
  Result<void> abort() override;

  const std::string& collection() const { return *collection_; }
  bytes::DocumentCollectionWriter& writer() { return writer_; }

 private:
  std::shared_ptr<const std::string> collection_;
  bytes::DocumentCollectionWriter writer_;
};

// The collection's writer enlisted in `transaction`, opened (taking the store's write lock) at
// the first call. A transaction that already writes another collection is refused.
Result<bytes::DocumentCollectionWriter*> collection_enlistment(
    runtime::WriteTransaction& transaction, const CollectionHandle& collection);

// The record write of a collection: stores `text` under `id` in the enlisted writer.
Result<void> write_collection_record(const CollectionHandle& collection,
                                     runtime::WriteTransaction& transaction, u128 id,
                                     std::string_view text);

// "update" of a collection.
class CollectionWriteRecords final : public runtime::WriteJsonRecordsOperations {
 public:
  explicit CollectionWriteRecords(CollectionHandle collection)
      : collection_(std::move(collection)) {}

  Result<std::array<std::uint8_t, 16>> write_validating(runtime::WriteTransaction& transaction,
                                                        std::string_view text, u128 id) override;
  // Answers the document's key: the id's 16 big-endian bytes.
  Result<std::array<std::uint8_t, 16>> write_prevalidated(runtime::WriteTransaction& transaction,
                                                          std::string_view text, u128 id) override;
  Result<void> remove(runtime::WriteTransaction& transaction, u128 id) override;

 private:
  CollectionHandle collection_;
};

// "select" of a collection: converted once, into a reader of the collection or into the query
// engine's ready row stream over it (documents are decoded only when the read's expressions
// need them).
class CollectionSelect final : public queries::QuerySelectConversion {
 public:
  explicit CollectionSelect(CollectionHandle collection) : collection_(std::move(collection)) {}

  // A reader of the documents whose ids lie in `range`; a second conversion stops with "attempt
  // to convert multiple times".
  Result<bytes::DocumentCollectionReader, bytes::StoreError> convert(
      const bytes::DocumentIdRange& range, bool reverse);
  Result<std::unique_ptr<value::RowStream>> convert(
      std::optional<queries::PartitionKeys> partition_keys, const runtime::TaskDescriptor& task,
      const queries::QueryRuntime& runtime, std::deque<queries::Block> blocks,
      queries::SelectRequest request) override;
  const CollectionHandle& collection() const { return collection_; }
  // How the read's first block is linked: as reads link it (`Lazy`) unless a comparison asks
  // for another form.
  void set_first_stage(queries::FirstStage first) { first_ = first; }

 private:
  CollectionHandle collection_;
  queries::FirstStage first_ = queries::FirstStage::Lazy;
};

// "delete" of a collection: the collection and the planner's delete request. The query
// engine's deletion reads the documents whose ids lie in the request's bounds (the whole
// collection for any other request) and removes those the test matches inside one write of the
// collection, committed when the walk ends; the reader and the writer are opened by the first
// step. Released unfinished, nothing is removed.
class CollectionDelete final : public queries::QueryDeleteOperations {
 public:
  CollectionDelete(CollectionHandle collection,
                   std::shared_ptr<const runtime::DeleteSpecification> specification)
      : collection_(std::move(collection)), specification_(std::move(specification)) {}

  const CollectionHandle& collection() const { return collection_; }
  const std::shared_ptr<const runtime::DeleteSpecification>& specification() const {
    return specification_;
  }

  Result<bool> delete_records(queries::RecordTest& test) override;
  Result<bool> delete_keys(queries::RecordTest& test) override;
  Result<void> finish_deletion() override;

 private:
  Result<void> open();

  CollectionHandle collection_;
  std::shared_ptr<const runtime::DeleteSpecification> specification_;
  // The writer goes first: its write lock is released before the read transaction completes.
  std::optional<bytes::DocumentCollectionReader> reader_;
  std::optional<bytes::DocumentCollectionWriter> writer_;
  bool removed_ = false;
};

class CollectionObject final : public runtime::Object {
 public:
  explicit CollectionObject(CollectionHandle collection) : collection_(std::move(collection)) {}

  runtime::TypeIdentity type_id() const override;
  std::string_view name() const override { return *collection_.name; }
  void provide(runtime::CapabilityRequest& request) const override;

  std::unique_ptr<runtime::SelectConversion> build(std::type_identity<runtime::SelectCapability>,
                                                   runtime::NoInput) const;
  std::unique_ptr<runtime::WriteJsonRecordsOperations> build(
      std::type_identity<runtime::WriteJsonRecordsCapability>, runtime::NoInput) const;
  std::unique_ptr<runtime::DeleteJsonRecordsOperations> build(
      std::type_identity<runtime::DeleteJsonRecordsCapability>,
      std::shared_ptr<const runtime::DeleteSpecification> specification) const;

  const CollectionHandle& collection() const { return collection_; }
  // How the read's first block is linked: as reads link it (`Lazy`) unless a comparison asks
  // for another form.
  void set_first_stage(queries::FirstStage first) { first_ = first; }

 private:
  CollectionHandle collection_;
  queries::FirstStage first_ = queries::FirstStage::Lazy;
};

// Closes the store: once through `close`, or retried until a time limit with `close_within`.
class StoreClose final : public runtime::CloseOperations {
 public:
  explicit StoreClose(std::shared_ptr<bytes::Store> store) : store_(std::move(store)) {}

  // True when the store closed; a refusal (transactions still running) is dropped.
  bool close() override;
  // Retries every tenth of the limit (at least 1 ms, at most 10 ms) until the store closes
  // (true) or more than the limit has passed since the start (false).
  bool close_within(std::chrono::nanoseconds limit) override;

 private:
  std::shared_ptr<bytes::Store> store_;
};

class SysDocumentCollections final : public runtime::Object {
 public:
  static constexpr std::string_view kName = "sys_document_collections";

  explicit SysDocumentCollections(bytes::CollectionRegistry registry)
      : registry_(std::move(registry)) {}

  runtime::TypeIdentity type_id() const override;
  std::string_view name() const override { return kName; }
  void provide(runtime::CapabilityRequest& request) const override;

  std::unique_ptr<runtime::CreateDocumentCollectionsOperations> build(
      std::type_identity<runtime::CreateDocumentCollectionsCapability>, runtime::NoInput) const;
  std::unique_ptr<runtime::CloseOperations> build(std::type_identity<runtime::CloseCapability>,
                                                  runtime::NoInput) const;

 private:
  bytes::CollectionRegistry registry_;
};

runtime::ObjectHandle make_collection_object(std::shared_ptr<const std::string> name,
                                             std::shared_ptr<bytes::Store> store);
runtime::ObjectHandle make_collection_object(std::string_view name,
                                             std::shared_ptr<bytes::Store> store);
runtime::ObjectHandle make_sys_document_collections(const bytes::CollectionRegistry& registry);

}  // namespace oskel::procedures
