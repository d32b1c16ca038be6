/*
 * Exposes a stored document collection to the runtime as an object that can be read, written and
 * deleted from, next to a system object that creates collections and closes the store. The runtime
 * asks an object for its capabilities, and each build overload returns a new operations object for
 * one of them. Record writes and removals share a single writer enlisted in the caller's
 * transaction and take effect with its commit. Query-driven deletes instead open their own reader
 * and writer on first use and must end with finish_deletion, which commits or aborts. Reads turn
 * the request's bounds into an id range, open a reader over it and hand that to the record
 * pipeline.
 */
#include "oskel/oskel/procedures/collection_objects.h"

#include <algorithm>
#include <thread>

#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/json/validate.h"
#include "oskel/oskel/procedures/collection_procedures.h"
#include "oskel/oskel/tables/stream_object_select.h"
#include "oskel/queries/records/record_select.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/platform/clock.h"

namespace oskel::procedures {

using bytes::StoreError;

namespace {

Error write_error(Error cause) {
  return StoreError(StoreError::Kind::WriteDocumentCollection, std::move(cause)).to_error();
}

}  // namespace

// ---- record writes ---------------------------------------------------------------------------

Result<void> CollectionWriteEnlistment::commit() {
  if (auto committed = writer_.commit(); !committed) {
    return fail(write_error(committed.error().to_error()));
  }
  return {};
}

// Reports success regardless, since the writer's abort gives nothing to check.
Result<void> CollectionWriteEnlistment::abort() {
  writer_.abort();
  return {};
}

// Finds the transaction's writer for this collection, opening one through the callback when an
// enlistment has to be made. After a write to collection "a", a write to "b" in the same
// transaction gets the enlistment of "a", fails the name comparison and returns
// multiple_enlistments.
Result<bytes::DocumentCollectionWriter*> collection_enlistment(
    runtime::WriteTransaction& transaction, const CollectionHandle& collection) {
  CollectionWriteEnlistment* enlisted = OSKEL_TRY(transaction.enlistment<CollectionWriteEnlistment>(
      [&]() -> Result<std::unique_ptr<CollectionWriteEnlistment>> {
        auto writer = collection.store->write_document_collection(*collection.name);
        // Failing here means no enlistment object is built, and the store's own error goes back to
        // the caller without the write_error wrapper.
        if (!writer) return fail(writer.error().to_error());
        return std::make_unique<CollectionWriteEnlistment>(collection.name, std::move(*writer));
      }));
  // One enlistment per type: a second collection's documents must not go into the first
  // collection's transaction, so the writer is refused as for any second enlistment.
  if (enlisted->collection() != *collection.name) {
    return fail(runtime::WriteTransactionError::multiple_enlistments().to_error());
  }
  // Points into the enlistment, so it must not be used once the enlistment is gone.
  return &enlisted->writer();
}

Result<void> write_collection_record(const CollectionHandle& collection,
                                     runtime::WriteTransaction& transaction, u128 id,
                                     std::string_view text) {
  bytes::DocumentCollectionWriter* writer =
      OSKEL_TRY(collection_enlistment(transaction, collection));
  if (auto set = writer->set(id, text); !set) return fail(write_error(set.error().to_error()));
  return {};
}

// Validation comes first, so refused text neither opens a writer nor enlists anything in the
// transaction.
Result<std::array<std::uint8_t, 16>> CollectionWriteRecords::write_validating(
    runtime::WriteTransaction& transaction, std::string_view text, u128 id) {
  OSKEL_TRY(json::validate_ingested_json_object(text));
  return write_prevalidated(transaction, text, id);
}

// The caller must have validated the text already, because nothing on this path looks at it again.
// The returned key is the id in its store key form, not a value the writer hands back.
Result<std::array<std::uint8_t, 16>> CollectionWriteRecords::write_prevalidated(
    runtime::WriteTransaction& transaction, std::string_view text, u128 id) {
  OSKEL_TRY(write_collection_record(collection_, transaction, id, text));
  std::array<std::uint8_t, 16> key{};
  const bytes::StoreKey stored = bytes::store_key_from_id(id);
  // The key has room for exactly 16 bytes and the copy doesn't check the length, so as_bytes must
  // not yield more.
  std::ranges::copy(stored.as_bytes(), key.begin());
  return key;
}

// Uses the same enlisted writer as the record writes, so removals and writes in one transaction
// are committed or aborted together.
Result<void> CollectionWriteRecords::remove(runtime::WriteTransaction& transaction, u128 id) {
  bytes::DocumentCollectionWriter* writer =
      OSKEL_TRY(collection_enlistment(transaction, collection_));
  if (auto removed = writer->remove(id); !removed) {
    return fail(write_error(removed.error().to_error()));
  }
  return {};
}

// ---- reads -------------------------------------------------------------------------------------

Result<bytes::DocumentCollectionReader, StoreError> CollectionSelect::convert(
    const bytes::DocumentIdRange& range, bool reverse) {
  // Set before the reader is opened, so the conversion counts as done even if opening fails.
  mark_converted();
  return collection_.store->read_document_collection(*collection_.name, range, reverse);
}

namespace {

NumericBound numeric_bound(const queries::IdBound& b) {
  switch (b.kind) {
    case queries::IdBound::Kind::Included: return NumericBound::included(b.id);
    case queries::IdBound::Kind::Excluded: return NumericBound::excluded(b.id);
    // Leaves the switch for the shared return below, which also gives any value outside the
    // enumerators a result. Without a default label, compilers can warn when a new kind is added.
    case queries::IdBound::Kind::Unbounded: break;
  }
  return NumericBound::unbounded();
}

Error read_error(const Error& e) {
  return StoreError(StoreError::Kind::ReadDocumentCollection, e).to_error();
}

// A collection read as the record pipeline drives it: decoded documents for the producers, bare
// ids (the stored value never decoded) for the id-only steps.
struct DocumentRecordRows {
  // Held through a pointer, so the reader keeps its address when the rows are moved into the
  // pipeline.
  std::unique_ptr<bytes::DocumentCollectionReader> reader;

  // Delivers at most one document per call: true after the consumer took one, false at the end of
  // the range. An error from the consumer passes through as it is, so only failures of the reader
  // are labelled as read errors.
  template <class F>
  Result<bool> next(F&& consumer) {
    auto doc = reader->next_document();
    if (!doc) return fail(read_error(doc.error().to_error()));
    if (!*doc) return false;
    OSKEL_TRY(consumer(queries::RecordInput{(*doc)->id, (*doc)->document}));
    return true;
  }
  // Has two layers: the outer result carries a failure, and an empty optional inside it marks the
  // end of the range.
  Result<std::optional<u128>> next_id() {
    auto entry = reader->step();
    if (!entry) return fail(read_error(entry.error().to_error()));
    if (!*entry) return std::optional<u128>();
    return std::optional<u128>((*entry)->id);
  }
  Result<void> close() {
    if (auto c = reader->complete(); !c) return fail(read_error(c.error().to_error()));
    return {};
  }
};

}  // namespace

Result<std::unique_ptr<value::RowStream>> CollectionSelect::convert(
    std::optional<queries::PartitionKeys> partition_keys, const runtime::TaskDescriptor& task,
    const queries::QueryRuntime& runtime, std::deque<queries::Block> blocks,
    queries::SelectRequest request) {
  (void)partition_keys;
  // The read is compiled before the reader opens, so that a refused read leaves no reader.
  auto read = queries::compile_record_read(request);
  if (!read) return std::unexpected(std::move(read).error());
  const bytes::DocumentIdRange range{numeric_bound(request.bounds.start),
                                     numeric_bound(request.bounds.end)};
  // Calls the overload above, which also marks this select as converted; a request refused by the
  // compile step returns before that happens.
  auto reader = convert(range, request.direction == queries::ScanDirection::Backwards);
  if (!reader) return fail(reader.error().to_error());
  auto rows =
      DocumentRecordRows{std::make_unique<bytes::DocumentCollectionReader>(std::move(*reader))};
  return queries::link_record_pipeline(std::move(rows), request, std::move(blocks), task, runtime,
                                       std::nullopt, first_);
}

// ---- deletes -----------------------------------------------------------------------------------

Result<void> CollectionDelete::open() {
  // The default is the whole collection. Only a QueryDeleteSpecification narrows it; for any other
  // specification the cast gives null and every document is visited.
  bytes::DocumentIdRange range{NumericBound::unbounded(), NumericBound::unbounded()};
  if (const auto* query =
          dynamic_cast<const queries::QueryDeleteSpecification*>(specification_.get())) {
    range = {numeric_bound(query->bounds().start), numeric_bound(query->bounds().end)};
  }
  // The reader is opened before the writer, so a set writer_ means both are ready, which is what
  // the callers test. If the writer fails to open, writer_ stays empty and the next call runs open
  // again, replacing the reader.
  auto reader = collection_.store->read_document_collection(*collection_.name, range, false);
  if (!reader) return fail(reader.error().to_error());
  reader_.emplace(std::move(*reader));
  auto writer = collection_.store->write_document_collection(*collection_.name);
  if (!writer) return fail(writer.error().to_error());
  writer_.emplace(std::move(*writer));
  return {};
}

// Handles one document per call. True means the scan moved on, whether or not the document
// matched, and false means the range is used up, so the caller repeats until false and then calls
// finish_deletion.
Result<bool> CollectionDelete::delete_records(queries::RecordTest& test) {
  if (!writer_) OSKEL_TRY(open());
  auto doc = reader_->next_document();
  if (!doc) return fail(read_error(doc.error().to_error()));
  if (!*doc) return false;
  const u128 id = (*doc)->id;
  if (test.matches(queries::RecordInput{id, (*doc)->document})) {
    if (auto removed = writer_->remove(id); !removed) {
      return fail(write_error(removed.error().to_error()));
    }
    // Remembered across calls, because finish_deletion uses it to choose between commit and abort.
    removed_ = true;
  }
  return true;
}

// The variant for tests that can do without the document itself. It hands document_delete_step a
// source of ids and a callback for removal, and returns its answer unchanged.
Result<bool> CollectionDelete::delete_keys(queries::RecordTest& test) {
  if (!writer_) OSKEL_TRY(open());
  // The ids alone: the stored values are never decoded.
  struct Ids {
    // Refers to the reader kept in reader_, so the scan position carries over to the next call
    // although this struct is built anew each time.
    bytes::DocumentCollectionReader& reader;
    Result<std::optional<u128>> next_id() {
      auto entry = reader.step();
      if (!entry) return fail(read_error(entry.error().to_error()));
      if (!*entry) return std::optional<u128>();
      return std::optional<u128>((*entry)->id);
    }
  } ids{*reader_};
  return queries::document_delete_step(ids, test, [&](u128 id) -> Result<void> {
    if (auto removed = writer_->remove(id); !removed) {
      return fail(write_error(removed.error().to_error()));
    }
    removed_ = true;
    return {};
  });
}

Result<void> CollectionDelete::finish_deletion() {
  // A deletion finished without a single step still opens here, so the code below can rely on both
  // reader and writer, and a failure to open is reported.
  if (!writer_) OSKEL_TRY(open());
  // If, say, three documents were scanned and none matched, removed_ is still false and the writer
  // is aborted instead of committing an empty change.
  if (removed_) {
    if (auto committed = writer_->commit(); !committed) {
      return fail(write_error(committed.error().to_error()));
    }
  } else {
    writer_->abort();
  }
  // Completed only after the writer is settled, so an error from here can follow a commit that has
  // already succeeded; it doesn't mean the removals were undone.
  if (auto completed = reader_->complete(); !completed) {
    return fail(read_error(completed.error().to_error()));
  }
  return {};
}

// ---- the collection object ---------------------------------------------------------------------

runtime::TypeIdentity CollectionObject::type_id() const {
  return runtime::type_identity("oskel::procedures::CollectionObject");
}

// Capabilities are offered from the type list in its order. Each one is served by the build
// overload whose type_identity tag matches, so a capability added to the list needs an overload
// here.
void CollectionObject::provide(runtime::CapabilityRequest& request) const {
  runtime::provide_in_order<runtime::DocumentCollectionCapabilities>(request, *this);
}

std::unique_ptr<runtime::SelectConversion> CollectionObject::build(
    std::type_identity<runtime::SelectCapability>, runtime::NoInput) const {
  return std::make_unique<CollectionSelect>(collection_);
}

std::unique_ptr<runtime::WriteJsonRecordsOperations> CollectionObject::build(
    std::type_identity<runtime::WriteJsonRecordsCapability>, runtime::NoInput) const {
  return std::make_unique<CollectionWriteRecords>(collection_);
}

// A delete keeps a scan position, a writer and the removed_ flag, so each request needs an object
// of its own.
std::unique_ptr<runtime::DeleteJsonRecordsOperations> CollectionObject::build(
    std::type_identity<runtime::DeleteJsonRecordsCapability>,
    std::shared_ptr<const runtime::DeleteSpecification> specification) const {
  return std::make_unique<CollectionDelete>(collection_, std::move(specification));
}

// ---- sys_document_collections ------------------------------------------------------------------

namespace {

class CreateCollections final : public runtime::CreateDocumentCollectionsOperations {
 public:
  explicit CreateCollections(bytes::CollectionRegistry registry) : registry_(std::move(registry)) {}
  Result<void> create(std::string_view name) override {
    return create_document_collection(registry_, name);
  }

 private:
  bytes::CollectionRegistry registry_;
};

}  // namespace

// Reduces the outcome to a bool: the reason for a failed close is dropped, and false just tells
// the caller that it may try again.
bool StoreClose::close() { return store_->kernel().close().has_value(); }

// Tries at least once, even with a limit of zero, then retries after a fixed pause until the limit
// has passed. The pause is a tenth of the limit, held between 1 and 10 ms: 50 ms gives 5 ms, 5 ms
// is raised to 1 ms, and one second is cut to 10 ms.
bool StoreClose::close_within(std::chrono::nanoseconds limit) {
  using std::chrono::milliseconds;
  const auto start = platform::steady_now();
  const auto retry =
      std::clamp<std::chrono::nanoseconds>(limit / 10, milliseconds(1), milliseconds(10));
  for (;;) {
    if (close()) return true;
    std::this_thread::sleep_for(retry);
    // Measured after the sleep, so the call can outlast the limit by a pause and the time the
    // attempts take; once the limit is passed, no further attempt is made.
    if (platform::steady_now() - start > limit) return false;
  }
}

runtime::TypeIdentity SysDocumentCollections::type_id() const {
  return runtime::type_identity("oskel::procedures::SysDocumentCollections");
}

void SysDocumentCollections::provide(runtime::CapabilityRequest& request) const {
  runtime::provide_in_order<runtime::SysDocumentCollectionsCapabilities>(request, *this);
}

std::unique_ptr<runtime::CreateDocumentCollectionsOperations> SysDocumentCollections::build(
    std::type_identity<runtime::CreateDocumentCollectionsCapability>, runtime::NoInput) const {
  return std::make_unique<CreateCollections>(registry_);
}

std::unique_ptr<runtime::CloseOperations> SysDocumentCollections::build(
    std::type_identity<runtime::CloseCapability>, runtime::NoInput) const {
  // The store comes from the registry, so closing acts on the same store in which create adds
  // collections.
  return std::make_unique<StoreClose>(registry_.store());
}

runtime::ObjectHandle make_collection_object(std::shared_ptr<const std::string> name,
                                             std::shared_ptr<bytes::Store> store) {
  // Neither pointer is checked here, and the operations dereference both, so callers must pass a
  // name and a store that aren't null.
  return std::make_shared<CollectionObject>(CollectionHandle{std::move(name), std::move(store)});
}

runtime::ObjectHandle make_collection_object(std::string_view name,
                                             std::shared_ptr<bytes::Store> store) {
  // Copies the characters into a shared string, so the caller's buffer may go away after the call.
  // The shared_ptr argument selects the overload above, not this one again.
  return make_collection_object(std::make_shared<const std::string>(name), std::move(store));
}

runtime::ObjectHandle make_sys_document_collections(const bytes::CollectionRegistry& registry) {
  return std::make_shared<SysDocumentCollections>(registry);
}

}  // namespace oskel::procedures
