/*
 * Walks the documents of one collection in key order, forwards or backwards, over a snapshot fixed
 * when the reader is opened. open finds the collection in the read transaction's model, gets its
 * store from the live set, takes the snapshot under the handle's lock and narrows it to the asked
 * range. next_document then pulls one stored entry through step and decodes it with the codec that
 * compression builds from the file's metadata. The read transaction belongs to the reader until
 * complete, refuse or the destructor ends it.
 */
#include "oskel/bytes/store/docs/document_collection_reader.h"

#include "oskel/bytes/persistent/key_value_store/key.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/store_metrics.h"

namespace oskel::bytes {

namespace {

using RK = DocumentCollectionReadError::Kind;

// An unbounded side, or a kind outside the enumeration, leaves the switch and puts no limit on
// that end.
StoreKeyBound key_bound(const NumericBound& b) {
  switch (b.kind) {
    case NumericBound::Kind::kIncluded: return StoreKeyBound::included(store_key_from_id(b.value));
    case NumericBound::Kind::kExcluded: return StoreKeyBound::excluded(store_key_from_id(b.value));
    case NumericBound::Kind::kUnbounded: break;
  }
  return StoreKeyBound::unbounded();
}

DocumentCollectionReadError invalid_key() {
  return DocumentCollectionReadError(RK::ReadDocumentCollection,
                                     DocumentKeyError::invalid_encoding().to_error());
}

}  // namespace

Result<DocumentCollectionReader, DocumentCollectionReadError> DocumentCollectionReader::open(
    KernelReadTransaction read, std::string_view name, const DocumentIdRange& range, bool reverse,
    const TrackedSet* tracked) {
  const DocumentCollectionModel* found = read.model().docs.find(name);
  if (found == nullptr) {
    read.complete();
    return fail(DocumentCollectionReadError::missing(std::string(name)));
  }
  const DocumentCollectionModel entry = *found;
  // The token stays null when no tracked set is given or when the set does not hold this file.
  const Tracked* token = nullptr;
  if (tracked != nullptr) {
    if (auto it = tracked->find(entry.file_id); it != tracked->end()) token = &it->second;
  }
  LiveSet* live = read.kernel()->live_set();
  if (live == nullptr) panic("missing live set");
  auto handle = live->open_collection(entry);
  if (!handle) {
    read.complete();
    return fail(DocumentCollectionReadError(RK::OpenDocumentCollection, handle.error().to_error()));
  }

  const StoreKeyRange keys{key_bound(range.start), key_bound(range.end)};
  Result<KeyValueReader> snapshot = [&] {
    // Writers commit and checkpoint this store under the same mutex, so it is held while the
    // snapshot is taken and released before any document is read.
    std::lock_guard lock((*handle)->mu);
    return Tracked::downcast_read((*handle)->store, token);
  }();
  if (!snapshot) {
    read.complete();
    return fail(DocumentCollectionReadError(RK::ReadDocumentCollection, snapshot.error()));
  }

  DocumentCollectionReader reader(std::move(read), std::move(*snapshot), reverse);
  // The map is reached through the reader, since the local snapshot has been moved from; next_,
  // end_ and backwards_ all point into it.
  const Map& map = reader.snapshot_->snapshot().entries;
  auto within = keys.within(map);
  reader.next_ = within.begin();
  reader.end_ = within.end();
  if (reverse) {
    // A reverse read checks every key in the range here and fails at once on a bad one. A forward
    // read checks its first key here and the later ones as step reaches them.
    for (auto it = within.begin(); it != within.end(); ++it) {
      if (!store_key_id(it->first)) return reader.refuse(invalid_key());
      reader.backwards_.push_back(&*it);
    }
  } else if (reader.next_ != reader.end_ && !store_key_id(reader.next_->first)) {
    return reader.refuse(invalid_key());
  }
  StoreMetrics::get().doccoll_read_begin.add();
  return reader;
}

// Sets the flag without going through complete(), so that the destructor counts no finished read
// for one that was never counted as begun.
std::unexpected<DocumentCollectionReadError> DocumentCollectionReader::refuse(
    DocumentCollectionReadError error) {
  completed_.set();
  read_.complete();
  return std::unexpected(std::move(error));
}

Result<DocumentCollectionReader, DocumentCollectionReadError>
DocumentCollectionReader::open_full_scan(KernelReadTransaction read, std::string_view name,
                                         bool reverse, const TrackedSet* tracked) {
  return open(std::move(read), name, DocumentIdRange{}, reverse, tracked);
}

Result<std::optional<StoredDocument>, DocumentCollectionReadError>
DocumentCollectionReader::step() {
  const Map::value_type* current = nullptr;
  if (reverse_) {
    if (position_ >= backwards_.size()) return std::optional<StoredDocument>();
    // With three entries, positions 0, 1 and 2 pick indexes 2, 1 and 0.
    current = backwards_[backwards_.size() - 1 - position_];
    ++position_;
  } else {
    if (next_ == end_) return std::optional<StoredDocument>();
    current = &*next_;
    ++next_;
    ++position_;
  }
  const std::optional<u128> id = store_key_id(current->first);
  // The position has already moved on, so a call after this error goes on with the following
  // entry.
  if (!id) return fail(invalid_key());
  return std::optional<StoredDocument>(StoredDocument{*id, snapshot_->value_at(current->second)});
}

Result<const Compression*, DocumentCollectionReadError> DocumentCollectionReader::compression() {
  // Built on the first document and kept for the rest; a failed parse stores nothing, so the next
  // call parses again.
  if (!compression_) {
    auto c = Compression::from_file_meta(snapshot_->meta_bytes());
    if (!c) return fail(DocumentCollectionReadError(RK::ReadMeta, c.error().to_error()));
    compression_.emplace(std::move(*c));
  }
  return &*compression_;
}

Result<std::optional<CollectionDocument>, DocumentCollectionReadError>
DocumentCollectionReader::next_document() {
  auto stored = OSKEL_TRY(step());
  if (!stored) return std::optional<CollectionDocument>();
  const Compression* codec = OSKEL_TRY(compression());
  auto decoded = decode_record_payload(scratch_, *codec, ChunkedPayload::whole(stored->value));
  if (!decoded) return fail(DocumentCollectionReadError(RK::ReadPayload, decoded.error()));
  count_decoded_bytes(scratch_, *decoded);
  return std::optional<CollectionDocument>(CollectionDocument{stored->id, decoded->text});
}

DocumentCollectionReader::~DocumentCollectionReader() { (void)complete(); }

// Ends the read transaction once. A second call reports AlreadyComplete, which the destructor
// ignores after an explicit complete.
Result<void, DocumentCollectionReadError> DocumentCollectionReader::complete() {
  if (completed_) return fail(DocumentCollectionReadError(RK::AlreadyComplete));
  completed_.set();
  read_.complete();
  StoreMetrics::get().doccoll_read_complete.add();
  return {};
}

Result<void, DocumentCollectionReadError> mark_reader_finished(DocumentCollectionReader& reader) {
  return reader.complete();
}

}  // namespace oskel::bytes
