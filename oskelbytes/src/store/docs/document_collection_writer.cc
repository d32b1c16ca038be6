#include "oskel/bytes/store/docs/document_collection_writer.h"

#include <filesystem>
#include <mutex>
#include <vector>

#include "oskel/bytes/store/docs/docs_kernel.h"
#include "oskel/bytes/store/payload/store_compression_stats.h"
#include "oskel/bytes/store/store_metrics.h"

namespace oskel::bytes {

namespace {

using WK = DocumentCollectionWriteError::Kind;

DocumentCollectionWriteError write_error(WK kind, Error cause) {
  return DocumentCollectionWriteError(kind, std::move(cause));
}

// Puts the handle back on the file that the metadata lists. When that file cannot be opened
// again, the handle is fenced instead: a transaction is left open on it, so that every later
// writer and checkpoint of this handle is refused until the store is opened again.
void return_to_listed_file(CollectionState& handle, const std::filesystem::path& listed) {
  if (auto reopened = KeyValueStore::open(listed)) {
    handle.store = std::move(*reopened);
    return;
  }
  (void)handle.store.take_buffer();
}

// Rewrites the collection's last committed snapshot into a fresh file and moves the collection
// there (handle's lock held, store write lock held).
Result<void, DocumentCollectionWriteError> checkpoint(Kernel& kernel,
                                                      const DocumentCollectionModel& entry,
                                                      CollectionState& handle) {
  const std::filesystem::path destination = kernel.files().collection_path();
  auto cp = handle.store.begin_checkpoint(destination);
  if (!cp) return fail(write_error(WK::BeginCheckpoint, std::move(cp).error()));
  if (auto w = cp->write(); !w) {
    cp->abort();
    return fail(write_error(WK::WriteCheckpoint, std::move(w).error()));
  }
  // The old file stays: only the committed move below may retire it. Both files hold the same
  // documents now, so whichever of them the metadata ends up listing after a failure is whole.
  if (auto done = handle.store.commit_checkpoint(*cp, false); !done)
    return fail(write_error(WK::CompleteCheckpoint, std::move(done).error()));
  if (auto moved = relink_document_collection(kernel, entry, destination); !moved) {
    return_to_listed_file(handle, entry.path);
    return fail(write_error(WK::CommitCheckpoint, moved.error().to_error()));
  }
  StoreMetrics::get().doccoll_checkpoint.add();
  return {};
}

}  // namespace

Result<DocumentCollectionWriter, DocumentCollectionWriteError> DocumentCollectionWriter::open(
    KernelWriteTransaction write, std::string_view name) {
  auto writer = begin(write, name);
  // A writer that does not begin releases the write lock at once.
  if (!writer && !write.completed()) write.complete();
  return writer;
}

Result<DocumentCollectionWriter, DocumentCollectionWriteError> DocumentCollectionWriter::begin(
    KernelWriteTransaction& write, std::string_view name) {
  Kernel& kernel = *write.kernel();
  const std::optional<DocumentCollectionModel> entry = find_document_collection(kernel, name);
  if (!entry) return fail(DocumentCollectionWriteError::missing(std::string(name)));
  LiveSet* live = kernel.live_set();
  if (live == nullptr) panic("missing live set");
  auto handle = live->open_collection(*entry);
  if (!handle) return fail(write_error(WK::OpenDocumentCollection, handle.error().to_error()));

  std::unique_lock lock((*handle)->mu);
  KeyValueStore& store = (*handle)->store;
  const std::uint64_t frequency = write.params().document_collection_checkpoint_frequency;
  if (store.commit_count() > frequency || store.poisoned()) {
    OSKEL_TRY(checkpoint(kernel, *entry, **handle));
  }
  auto snapshot = store.read();
  if (!snapshot) return fail(write_error(WK::BeginDocumentCollection, std::move(snapshot).error()));
  const auto meta = snapshot->meta_bytes();
  // The documents written feed the store's trainer for document collections.
  const auto trainer = store_compression_stats(kernel)->get_or_create(StoreFeature::Docs).trainer;
  DocumentCollectionRecordWriter records(std::vector<std::uint8_t>(meta.begin(), meta.end()),
                                         trainer ? trainer->trainer : nullptr);
  auto txn = store.begin();
  if (!txn) return fail(write_error(WK::BeginDocumentCollection, std::move(txn).error()));
  lock.unlock();
  StoreMetrics::get().doccoll_write_begin.add();
  return DocumentCollectionWriter(std::move(*txn), std::move(records), std::move(write),
                                  std::move(*handle));
}

DocumentCollectionWriter::~DocumentCollectionWriter() { abort(); }

Result<void, DocumentCollectionWriteError> DocumentCollectionWriter::set(
    u128 id, std::string_view document) {
  OSKEL_TRY(records_.check_not_complete());
  return records_.set_record(*txn_, id, document);
}

Result<void, DocumentCollectionWriteError> DocumentCollectionWriter::remove(u128 id) {
  OSKEL_TRY(records_.check_not_complete());
  return records_.delete_record(*txn_, id);
}

void DocumentCollectionWriter::end_transaction() {
  std::lock_guard lock(handle_->mu);
  txn_.reset();
}

void DocumentCollectionWriter::release_write() {
  if (write_ && !write_->completed()) write_->complete();
}

Result<void, DocumentCollectionWriteError> DocumentCollectionWriter::commit() {
  OSKEL_TRY(records_.check_not_complete());
  // A store shut down takes no commit: the buffered changes are discarded. A commit that began
  // before the shut-down is waited for by it.
  auto call = write_->kernel()->begin_writer_call();
  if (!call) {
    abort();
    return fail(write_error(WK::CommitWrite, call.error().to_error()));
  }
  records_.set_complete();
  {
    std::lock_guard lock(handle_->mu);
    if (auto r = txn_->partial_complete(); !r) {
      // Dropping the half-done transaction poisons the handle: the next writer checkpoints
      // from the last committed snapshot.
      txn_.reset();
      release_write();
      return fail(write_error(WK::CommitDocumentCollection, std::move(r).error()));
    }
    (void)txn_->full_complete();
    txn_.reset();
  }
  StoreMetrics::get().keyvalues_transaction_commit.add();
  if (auto r = write_->commit_collection_write(std::nullopt, std::nullopt, std::nullopt); !r) {
    release_write();
    return fail(write_error(WK::CommitWrite, r.error().to_error()));
  }
  release_write();
  StoreMetrics::get().doccoll_write_commit.add();
  return {};
}

void DocumentCollectionWriter::abort() {
  if (!handle_ || records_.complete()) return;
  records_.set_complete();
  end_transaction();
  release_write();
  StoreMetrics::get().doccoll_write_abort.add();
}

}  // namespace oskel::bytes
