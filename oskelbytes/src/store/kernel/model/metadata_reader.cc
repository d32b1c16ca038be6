/*
 * Lists the files of one kernel snapshot as metadata records, one per call of advance. The
 * constructor converts the whole model into a queue at once: stream buffers, stream spans, series
 * buffers, series spans, then document collections. advance moves the front record into current_,
 * while the read transaction stays held until the reader is destroyed or assigned over.
 */
#include "oskel/bytes/store/kernel/model/metadata_reader.h"

#include <utility>

#include "oskel/bytes/store/kernel/model/metadata_conversions.h"

namespace oskel::bytes {

// The names for the record kinds; a value outside the enum gives an empty text instead of a panic.
std::string_view metadata_record_type(MetadataRecordKind kind) {
  switch (kind) {
    case MetadataRecordKind::StreamBuf: return "stream_buf";
    case MetadataRecordKind::StreamSpan: return "stream_span";
    case MetadataRecordKind::StreamIndexSet: return "stream_index_set";
    case MetadataRecordKind::SeriesBuf: return "series_buf";
    case MetadataRecordKind::SeriesSpan: return "series_span";
    case MetadataRecordKind::Docs: return "docs";
  }
  return "";
}

namespace {

// A buffer's write head is not part of its model but of the write-state map of the same view.
void list_bufs(const Ticks& ticks, const WriteStates& states, MetadataRecordKind kind,
               std::deque<MetadataReaderRecord>& out) {
  for (const auto& [range, bufs] : ticks.by_range()) {
    for (const IngestBufModel& buf : bufs) {
      StreamBufMetadata record = ingest_buf_metadata(buf);
      // A buffer without an entry in the write states keeps the write head that
      // ingest_buf_metadata left in the record.
      if (const IngestBufWriteState* state = states.find(buf.file_id)) {
        record.write_head = state->committed_length();
      }
      out.push_back({kind, buf.file_id, std::move(record)});
    }
  }
}

}  // namespace

MetadataReader::MetadataReader(KernelReadTransaction tx) : tx_(std::move(tx)) {
  const KernelModel& model = tx_->model();
  list_bufs(model.stream.ticks(), tx_->write_states(), MetadataRecordKind::StreamBuf, queue_);
  for (const auto& [range, span] : model.stream.spans().by_range()) {
    queue_.push_back({MetadataRecordKind::StreamSpan, span.file_id, stable_span_metadata(span)});
    // An index set is reached only through its span, so its record follows directly after the
    // span's.
    if (span.index_set) {
      queue_.push_back({MetadataRecordKind::StreamIndexSet, span.index_set->file_id,
                        index_set_file_name(*span.index_set)});
    }
  }
  list_bufs(model.series.ticks(), tx_->write_states(), MetadataRecordKind::SeriesBuf, queue_);
  for (const auto& [range, span] : model.series.spans().by_range()) {
    queue_.push_back({MetadataRecordKind::SeriesSpan, span.file_id, column_span_metadata(span)});
  }
  for (const auto& [name, coll] : model.docs.collections()) {
    queue_.push_back({MetadataRecordKind::Docs, coll.file_id, document_collection_metadata(coll)});
  }
}

MetadataReader::~MetadataReader() {
  if (tx_ && !tx_->completed()) tx_->complete();
}

MetadataReader& MetadataReader::operator=(MetadataReader&& other) noexcept {
  if (this != &other) {
    // The transaction held so far must be completed before it is overwritten, since the destructor
    // will then see only the new one.
    if (tx_ && !tx_->completed()) tx_->complete();
    tx_ = std::move(other.tx_);
    queue_ = std::move(other.queue_);
    current_ = std::move(other.current_);
  }
  return *this;
}

bool MetadataReader::advance() {
  // The previous record is dropped even when the queue is empty, so after a false return there is
  // no current record.
  current_.reset();
  if (queue_.empty()) return false;
  current_.emplace(std::move(queue_.front()));
  queue_.pop_front();
  return true;
}

}  // namespace oskel::bytes
