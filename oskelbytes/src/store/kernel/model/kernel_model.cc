#include "oskel/bytes/store/kernel/model/kernel_model.h"


#include "oskel/bytes/store/kernel/model/operations.h"
#include "oskel/std/panic.h"
#include "oskel/std/hex.h"

namespace oskel::bytes {

std::string file_id_hex(const FileId& id) {
  return hex_text(id.bytes);
}

template <class T>
void Operations::add(std::map<FileId, T>& kind, const FileId& id, T op) {
  if (!kind.emplace(id, std::move(op)).second) {
    panic("attempt to add duplicate operation for " + file_id_hex(id));
  }
}

void Operations::create_stream_buf(IngestBufCreate op) {
  const FileId id = op.entry.file_id;
  add(create_stream_, id, std::move(op));
}
void Operations::create_series_buf(IngestBufCreate op) {
  const FileId id = op.entry.file_id;
  add(create_series_, id, std::move(op));
}
void Operations::append_buf(IngestBufAppend op) {
  const FileId id = op.entry.file_id;
  add(append_, id, std::move(op));
  needs_write_lock_ = true;
}
void Operations::update_stream_buf(IngestBufUpdate op) {
  const FileId id = op.entry.file_id;
  add(update_stream_, id, std::move(op));
  needs_write_lock_ = true;
}
void Operations::update_series_buf(IngestBufUpdate op) {
  const FileId id = op.entry.file_id;
  add(update_series_, id, std::move(op));
  needs_write_lock_ = true;
}
void Operations::update_collection(CollectionUpdate op) {
  const FileId id = op.file_id;
  add(collection_, id, std::move(op));
  needs_write_lock_ = true;
}
void Operations::add_stable_span(StableSpanModel e) {
  const FileId id = e.file_id;
  add(add_span_, id, std::move(e));
  needs_maintenance_lock_ = true;
}
void Operations::remove_stable_span(StableSpanModel e) {
  const FileId id = e.file_id;
  add(remove_span_, id, std::move(e));
  needs_maintenance_lock_ = true;
}
void Operations::remove_ingest_buf(IngestBufModel e) {
  const FileId id = e.file_id;
  add(remove_buf_, id, std::move(e));
  needs_maintenance_lock_ = true;
}
void Operations::add_column_span(ColumnSpanModel e) {
  const FileId id = e.file_id;
  add(add_column_, id, std::move(e));
  needs_maintenance_lock_ = true;
}
void Operations::remove_column_span(ColumnSpanModel e) {
  const FileId id = e.file_id;
  add(remove_column_, id, std::move(e));
  needs_maintenance_lock_ = true;
}

bool Operations::empty() const {
  return create_stream_.empty() && create_series_.empty() && append_.empty() &&
         update_stream_.empty() && update_series_.empty() && collection_.empty() &&
         add_span_.empty() && remove_span_.empty() && remove_buf_.empty() &&
         add_column_.empty() && remove_column_.empty() && !max_buf_ordering_;
}

}  // namespace oskel::bytes
