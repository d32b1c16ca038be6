#pragma once

// The pending kernel operations of one change: one map per operation kind, keyed by the id of the
// file concerned. Each addition records which lock the kernel must find held when the set is
// applied (`kernel_execute`, store/kernel/transactions/kernel.h).

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "oskel/bytes/store/file_id.h"
#include "oskel/bytes/store/kernel/model/records.h"

namespace oskel::bytes {

struct IngestBufCreate {
  IngestBufModel entry;
  std::uint64_t ordering = 0;
};
struct IngestBufAppend {
  IngestBufModel entry;
  // The buffer's committed length after the block's commit.
  std::uint64_t committed_length = 0;
};
struct IngestBufUpdate {
  IngestBufModel entry;
  // The buffer's tracked length, in the first phase of a multi-buffer commit.
  std::optional<std::uint64_t> tracked_length;
};
struct CollectionUpdate {
  FileId file_id;
  std::vector<std::uint8_t> name;
};

// The data files a change removed from the model, by kind.
struct RemovedEntries {
  std::vector<IngestBufModel> ingest_bufs;
  std::vector<StableSpanModel> stable_spans;
  std::vector<ColumnSpanModel> column_spans;

  bool empty() const { return ingest_bufs.empty() && stable_spans.empty() && column_spans.empty(); }
};

class Operations {
 public:
  Operations() = default;
  static Operations make() { return {}; }

  // Writers' kinds (need the write lock, except creations, which never come alone).
  void create_stream_buf(IngestBufCreate op);
  void create_series_buf(IngestBufCreate op);
  void append_buf(IngestBufAppend op);
  void update_stream_buf(IngestBufUpdate op);
  void update_series_buf(IngestBufUpdate op);
  void update_collection(CollectionUpdate op);
  // Maintenance kinds (need the maintenance lock).
  void add_stable_span(StableSpanModel e);
  void remove_stable_span(StableSpanModel e);
  void remove_ingest_buf(IngestBufModel e);
  void add_column_span(ColumnSpanModel e);
  void remove_column_span(ColumnSpanModel e);

  void set_max_buf_ordering(std::uint64_t v) { max_buf_ordering_ = v; }
  std::optional<std::uint64_t> max_buf_ordering() const { return max_buf_ordering_; }

  bool needs_write_lock() const { return needs_write_lock_; }
  bool needs_maintenance_lock() const { return needs_maintenance_lock_; }
  bool empty() const;

  const std::map<FileId, IngestBufCreate>& stream_creations() const { return create_stream_; }
  const std::map<FileId, IngestBufCreate>& series_creations() const { return create_series_; }
  const std::map<FileId, IngestBufAppend>& appends() const { return append_; }
  const std::map<FileId, IngestBufUpdate>& stream_updates() const { return update_stream_; }
  const std::map<FileId, IngestBufUpdate>& series_updates() const { return update_series_; }
  const std::map<FileId, CollectionUpdate>& collection_updates() const { return collection_; }
  const std::map<FileId, StableSpanModel>& added_stable_spans() const { return add_span_; }
  const std::map<FileId, StableSpanModel>& removed_stable_spans() const { return remove_span_; }
  const std::map<FileId, IngestBufModel>& removed_ingest_bufs() const { return remove_buf_; }
  const std::map<FileId, ColumnSpanModel>& added_column_spans() const { return add_column_; }
  const std::map<FileId, ColumnSpanModel>& removed_column_spans() const { return remove_column_; }

 private:
  // Stops the program with "attempt to add duplicate operation for {}" on a second operation of
  // one kind for one id.
  template <class T>
  static void add(std::map<FileId, T>& kind, const FileId& id, T op);

  std::map<FileId, IngestBufCreate> create_stream_;
  std::map<FileId, IngestBufCreate> create_series_;
  std::map<FileId, IngestBufAppend> append_;
  std::map<FileId, IngestBufUpdate> update_stream_;
  std::map<FileId, IngestBufUpdate> update_series_;
  std::map<FileId, CollectionUpdate> collection_;
  std::map<FileId, StableSpanModel> add_span_;
  std::map<FileId, StableSpanModel> remove_span_;
  std::map<FileId, IngestBufModel> remove_buf_;
  std::map<FileId, ColumnSpanModel> add_column_;
  std::map<FileId, ColumnSpanModel> remove_column_;
  std::optional<std::uint64_t> max_buf_ordering_;
  bool needs_write_lock_ = false;
  bool needs_maintenance_lock_ = false;
};

}  // namespace oskel::bytes
