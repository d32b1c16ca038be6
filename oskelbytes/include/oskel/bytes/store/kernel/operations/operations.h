#pragma once

// The operation set: every change to a store's files and store-wide values reaches the kernel as
// one `Operations` value, filled by one caller and executed once (or dropped, changing nothing).
//
// The set does no I/O and touches no shared state. It keeps one list per operation kind in the
// order the operations were added, each with the set of file ids already in it; a repeated id
// stops the program, is ignored, or (for the two index-set attachment kinds) is kept, as each
// kind says. Each add raises the flags that tell execution which phases run and which locks the
// caller must hold, before anything else, so that even a refused or ignored add leaves them
// raised. Kinds that carry a metadata record derive it from the model record when added.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "oskel/bytes/store/kernel/file_id.h"
#include "oskel/bytes/store/kernel/model/records.h"
#include "oskel/bytes/store/kernel/operations/write_states.h"
#include "oskel/bytes/store/metadata/metadata_records.h"
#include "oskel/bytes/store/metadata/store_params.h"

namespace oskel::bytes {

// The buffer reference of an index store's write commit: the buffer's path, two one-byte fields
// that the index store defines and the set carries unchanged, and the buffer's file id.
struct IngestBufRef {
  std::filesystem::path path;
  std::uint8_t kind = 0;
  std::uint8_t flags = 0;
  FileId file_id;

  friend bool operator==(const IngestBufRef&, const IngestBufRef&) = default;
};

// The payloads of the kinds that carry more than one model record.
struct CreateDocumentCollectionOp {
  DocumentCollectionModel model;
  DocumentCollectionMetadata metadata;
};
// `CreateStreamBuf` and `CreateSeriesBuf`: the buffer and its record (no write head).
struct CreateIngestBufOp {
  IngestBufModel model;
  StreamBufMetadata metadata;
};
struct CreateStableSpanOp {
  StableSpanModel model;
  StreamSpanMetadata metadata;
};
struct CreateIndexSetOp {
  IndexSetModel model;
  std::string file_name;
};
struct AppendIngestBufOp {
  IngestBufModel model;
  IngestBufWriteState state;
};
struct AppendIngestBufRefOp {
  IngestBufRef ref;
  IngestBufWriteState state;
};
// `UpdateStreamBufWriteHead` and `UpdateSeriesBufWriteHead`: the value to store, absent to clear.
struct UpdateWriteHeadOp {
  IngestBufModel model;
  std::optional<std::uint64_t> write_head;
};
// The collection's new file, as the document collection writer supplies it.
struct UpdateDocumentCollectionOp {
  DocumentCollectionModel model;
  std::filesystem::path new_path;
  Schema schema = Schema::Docs;
};
// `CreateStableSpanIndexSet` (attach) and `DeleteStableSpanIndexSet` (detach).
struct StableSpanIndexSetOp {
  StableSpanModel span;
  IndexSetModel index_set;
};
struct ShrinkStableSpanOp {
  StableSpanModel span;
  StableSpanLogicalRange range;
};
struct CreateColumnSpanOp {
  ColumnSpanModel model;
  SeriesSpanMetadata metadata;
};
struct ShrinkColumnSpanOp {
  ColumnSpanModel span;
  ColumnSpanLogicalRange range;
};

// File ids come from peers too: the hash takes a per-process random seed.
struct SeededFileIdHash {
  std::size_t operator()(const FileId& id) const noexcept;
};

// One operation list: the operations in the order added, and the ids already in it.
template <class Op>
class OperationList {
 public:
  bool contains(const FileId& id) const { return ids_.contains(id); }
  // Appends `op` under `id`; the caller has checked that `id` is new.
  void push(const FileId& id, Op op) {
    ops_.push_back(std::move(op));
    ids_.insert(id);
  }

  const std::vector<Op>& items() const { return ops_; }
  std::vector<Op>& items() { return ops_; }
  std::size_t size() const { return ops_.size(); }
  bool empty() const { return ops_.empty(); }
  auto begin() const { return ops_.begin(); }
  auto end() const { return ops_.end(); }

 private:
  std::vector<Op> ops_;
  boost::unordered_flat_set<FileId, SeededFileIdHash> ids_;
};

// The parameters a set replaces the store's with; `check` asks execution to apply the change
// rules first (clear for values taken over from a replication leader).
struct ParamsChange {
  StoreParams params;
  bool check = true;
};

class Operations {
 public:
  struct Flags {
    bool has_operations = false;
    bool releases_files = false;
    bool writes_metadata = false;
    bool changes_write_state = false;
    bool requires_write_lock = false;
    bool requires_maintenance_lock = false;
    bool replicated = false;
    friend bool operator==(const Flags&, const Flags&) = default;
  };

  // An empty set: no store-wide value, every list empty, every flag clear.
  Operations() = default;
  Operations(Operations&&) noexcept = default;
  Operations& operator=(Operations&&) noexcept = default;
  Operations(const Operations&) = delete;
  Operations& operator=(const Operations&) = delete;

  // Stops the program with "attempt to add duplicate operation for {}" (the id in decimal) on a
  // repeated id.
  void add_create_document_collection(DocumentCollectionModel coll);
  void add_create_stream_buf(IngestBufModel buf);
  // Adds `CreateIndexSet` for the span's index set first, when it has one.
  void add_create_stable_span(StableSpanModel span);
  void add_create_index_set(IndexSetModel index_set);
  // A repeated id is ignored: the list keeps its first operation for it.
  void add_delete_document_collection(DocumentCollectionModel coll);
  void add_delete_stream_buf(IngestBufModel buf);
  // Adds `DeleteIndexSet` for the span's index set first, when it has one.
  void add_delete_stable_span(StableSpanModel span);
  void add_delete_index_set(IndexSetModel index_set);
  // Repeats stop the program.
  void add_append_ingest_buf(IngestBufModel buf, IngestBufWriteState state);
  void add_append_ingest_buf_ref(IngestBufRef ref, IngestBufWriteState state);
  void add_set_stream_buf_write_head(IngestBufModel buf, std::uint64_t write_head);
  void add_clear_stream_buf_write_head(IngestBufModel buf);
  void add_set_series_buf_write_head(IngestBufModel buf, std::uint64_t write_head);
  void add_clear_series_buf_write_head(IngestBufModel buf);
  void add_update_document_collection(DocumentCollectionModel coll, std::filesystem::path new_path,
                                      Schema schema);
  // Detaches the span's current index set when it has one (`DeleteIndexSet` of a copy), creates
  // the new one (`CreateIndexSet`, which stops on a repeated index-set id), then keeps the pair.
  void add_create_stable_span_index_set(StableSpanModel span, IndexSetModel index_set);
  // `DeleteIndexSet` of a copy of `index_set`, then keeps the pair.
  void add_delete_stable_span_index_set(StableSpanModel span, IndexSetModel index_set);
  void add_shrink_stable_span(StableSpanModel span, StableSpanLogicalRange range);
  void add_create_series_buf(IngestBufModel buf);
  void add_create_column_span(ColumnSpanModel span);
  // A repeated id is ignored.
  void add_delete_series_buf(IngestBufModel buf);
  void add_delete_column_span(ColumnSpanModel span);
  // Repeats stop the program.
  void add_shrink_column_span(ColumnSpanModel span, ColumnSpanLogicalRange range);

  // Store-wide values.
  void set_params(StoreParams params, bool check);
  void set_cluster_generation(std::uint64_t generation);
  void set_max_ingest_buf_ordering(std::uint64_t ordering);
  // The replication follower's set: runs only on a follower, under both locks.
  void mark_replicated();

  const std::optional<std::uint64_t>& max_ingest_buf_ordering() const {
    return max_ingest_buf_ordering_;
  }
  const std::optional<std::uint64_t>& cluster_generation() const { return cluster_generation_; }
  const std::optional<ParamsChange>& params() const { return params_; }
  const Flags& flags() const { return flags_; }
  bool has_operations() const { return flags_.has_operations; }

  // The lists, in table order. Execution takes the payloads out of the mutable forms.
  OperationList<CreateDocumentCollectionOp>& create_document_collections() {
    return create_document_collection_;
  }
  OperationList<CreateIngestBufOp>& create_stream_bufs() { return create_stream_buf_; }
  OperationList<CreateStableSpanOp>& create_stable_spans() { return create_stable_span_; }
  OperationList<CreateIndexSetOp>& create_index_sets() { return create_index_set_; }
  OperationList<DocumentCollectionModel>& delete_document_collections() {
    return delete_document_collection_;
  }
  OperationList<IngestBufModel>& delete_stream_bufs() { return delete_stream_buf_; }
  OperationList<StableSpanModel>& delete_stable_spans() { return delete_stable_span_; }
  OperationList<IndexSetModel>& delete_index_sets() { return delete_index_set_; }
  OperationList<AppendIngestBufOp>& append_ingest_bufs() { return append_ingest_buf_; }
  OperationList<AppendIngestBufRefOp>& append_ingest_buf_refs() { return append_ingest_buf_ref_; }
  OperationList<UpdateWriteHeadOp>& update_stream_buf_write_heads() {
    return update_stream_buf_write_head_;
  }
  OperationList<UpdateWriteHeadOp>& update_series_buf_write_heads() {
    return update_series_buf_write_head_;
  }
  OperationList<UpdateDocumentCollectionOp>& update_document_collections() {
    return update_document_collection_;
  }
  std::vector<StableSpanIndexSetOp>& create_stable_span_index_sets() {
    return create_stable_span_index_set_;
  }
  std::vector<StableSpanIndexSetOp>& delete_stable_span_index_sets() {
    return delete_stable_span_index_set_;
  }
  OperationList<ShrinkStableSpanOp>& shrink_stable_spans() { return shrink_stable_span_; }
  OperationList<CreateIngestBufOp>& create_series_bufs() { return create_series_buf_; }
  OperationList<CreateColumnSpanOp>& create_column_spans() { return create_column_span_; }
  OperationList<IngestBufModel>& delete_series_bufs() { return delete_series_buf_; }
  OperationList<ColumnSpanModel>& delete_column_spans() { return delete_column_span_; }
  OperationList<ShrinkColumnSpanOp>& shrink_column_spans() { return shrink_column_span_; }

  const OperationList<CreateDocumentCollectionOp>& create_document_collections() const {
    return create_document_collection_;
  }
  const OperationList<CreateIngestBufOp>& create_stream_bufs() const { return create_stream_buf_; }
  const OperationList<CreateStableSpanOp>& create_stable_spans() const {
    return create_stable_span_;
  }
  const OperationList<CreateIndexSetOp>& create_index_sets() const { return create_index_set_; }
  const OperationList<DocumentCollectionModel>& delete_document_collections() const {
    return delete_document_collection_;
  }
  const OperationList<IngestBufModel>& delete_stream_bufs() const { return delete_stream_buf_; }
  const OperationList<StableSpanModel>& delete_stable_spans() const { return delete_stable_span_; }
  const OperationList<IndexSetModel>& delete_index_sets() const { return delete_index_set_; }
  const OperationList<AppendIngestBufOp>& append_ingest_bufs() const { return append_ingest_buf_; }
  const OperationList<AppendIngestBufRefOp>& append_ingest_buf_refs() const {
    return append_ingest_buf_ref_;
  }
  const OperationList<UpdateWriteHeadOp>& update_stream_buf_write_heads() const {
    return update_stream_buf_write_head_;
  }
  const OperationList<UpdateWriteHeadOp>& update_series_buf_write_heads() const {
    return update_series_buf_write_head_;
  }
  const OperationList<UpdateDocumentCollectionOp>& update_document_collections() const {
    return update_document_collection_;
  }
  const std::vector<StableSpanIndexSetOp>& create_stable_span_index_sets() const {
    return create_stable_span_index_set_;
  }
  const std::vector<StableSpanIndexSetOp>& delete_stable_span_index_sets() const {
    return delete_stable_span_index_set_;
  }
  const OperationList<ShrinkStableSpanOp>& shrink_stable_spans() const {
    return shrink_stable_span_;
  }
  const OperationList<CreateIngestBufOp>& create_series_bufs() const { return create_series_buf_; }
  const OperationList<CreateColumnSpanOp>& create_column_spans() const {
    return create_column_span_;
  }
  const OperationList<IngestBufModel>& delete_series_bufs() const { return delete_series_buf_; }
  const OperationList<ColumnSpanModel>& delete_column_spans() const { return delete_column_span_; }
  const OperationList<ShrinkColumnSpanOp>& shrink_column_spans() const {
    return shrink_column_span_;
  }

 private:
  enum Flag : unsigned {
    kHas = 1u << 0,
    kReleases = 1u << 1,
    kWritesMetadata = 1u << 2,
    kWriteState = 1u << 3,
    kWriteLock = 1u << 4,
    kMaintenanceLock = 1u << 5,
    kReplicated = 1u << 6,
  };
  void raise(unsigned flags);

  std::optional<std::uint64_t> max_ingest_buf_ordering_;
  std::optional<std::uint64_t> cluster_generation_;
  std::optional<ParamsChange> params_;

  OperationList<CreateDocumentCollectionOp> create_document_collection_;
  OperationList<CreateIngestBufOp> create_stream_buf_;
  OperationList<CreateStableSpanOp> create_stable_span_;
  OperationList<CreateIndexSetOp> create_index_set_;
  OperationList<DocumentCollectionModel> delete_document_collection_;
  OperationList<IngestBufModel> delete_stream_buf_;
  OperationList<StableSpanModel> delete_stable_span_;
  OperationList<IndexSetModel> delete_index_set_;
  OperationList<AppendIngestBufOp> append_ingest_buf_;
  OperationList<AppendIngestBufRefOp> append_ingest_buf_ref_;
  OperationList<UpdateWriteHeadOp> update_stream_buf_write_head_;
  OperationList<UpdateWriteHeadOp> update_series_buf_write_head_;
  OperationList<UpdateDocumentCollectionOp> update_document_collection_;
  std::vector<StableSpanIndexSetOp> create_stable_span_index_set_;
  std::vector<StableSpanIndexSetOp> delete_stable_span_index_set_;
  OperationList<ShrinkStableSpanOp> shrink_stable_span_;
  OperationList<CreateIngestBufOp> create_series_buf_;
  OperationList<CreateColumnSpanOp> create_column_span_;
  OperationList<IngestBufModel> delete_series_buf_;
  OperationList<ColumnSpanModel> delete_column_span_;
  OperationList<ShrinkColumnSpanOp> shrink_column_span_;

  Flags flags_;
};

}  // namespace oskel::bytes
