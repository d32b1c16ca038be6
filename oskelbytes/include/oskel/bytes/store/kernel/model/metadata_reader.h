#pragma once

// Every data file of one model generation as a metadata record, in a fixed order: the stream's
// ingest buffers (ascending tick range, then order within the tick), its stable spans (ascending
// logical range, each followed at once by its index set when it has one), the series' ingest
// buffers, the column spans, then the document collections. The store's files table reads it.
//
// The reader copies everything when it is created, so the model may move on while the reader is
// consumed; its read transaction keeps the listed files' generation alive until it is dropped.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "oskel/bytes/store/kernel/file_id.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/bytes/store/metadata/metadata_records.h"

namespace oskel::bytes {

enum class MetadataRecordKind : std::uint8_t {
  StreamBuf,
  StreamSpan,
  StreamIndexSet,
  SeriesBuf,
  SeriesSpan,
  Docs,
};

// The name the files table shows for a kind: "stream_buf", "stream_span", "stream_index_set",
// "series_buf", "series_span", "docs".
std::string_view metadata_record_type(MetadataRecordKind kind);

struct MetadataReaderRecord {
  // Ingest buffers of both kinds share one record shape; an index set is its file name alone.
  using Record = std::variant<StreamBufMetadata, StreamSpanMetadata, SeriesSpanMetadata,
                              DocumentCollectionMetadata, std::string>;

  MetadataRecordKind kind = MetadataRecordKind::StreamBuf;
  FileId file_id;
  Record record;

  std::string_view type() const { return metadata_record_type(kind); }
};

class MetadataReader {
 public:
  static constexpr std::string_view kLabel = "MetadataReader";

  // Takes the snapshot of the generation `tx` sees.
  explicit MetadataReader(KernelReadTransaction tx);
  MetadataReader(MetadataReader&&) noexcept = default;
  // Completes this reader's read transaction before taking the other's.
  MetadataReader& operator=(MetadataReader&& other) noexcept;
  // Completes the read transaction.
  ~MetadataReader();

  // Drops the current record and makes the next one current; false once there is none.
  bool advance();
  // The current record; null before the first advance and after the last.
  const MetadataReaderRecord* current() const { return current_ ? &*current_ : nullptr; }
  std::string_view label() const { return kLabel; }

 private:
  std::optional<KernelReadTransaction> tx_;
  std::deque<MetadataReaderRecord> queue_;
  std::optional<MetadataReaderRecord> current_;
};

}  // namespace oskel::bytes
