#pragma once

// The model keeps every data file under its full path; the metadata records keep the file's name
// relative to the store directory. These conversions turn a model record into the metadata record
// that describes it, when an operation set is filled.
//
// A path whose last component is missing or not UTF-8 cannot come from the kernel, which builds
// paths only from its own names: each conversion stops the program with its own message then.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "oskel/bytes/store/kernel/model/records.h"
#include "oskel/bytes/store/metadata/metadata_records.h"

namespace oskel::bytes {

// The stop messages of the conversions.
namespace conversion_stop {
inline constexpr std::string_view kIngestBuf = "ingest buf path has an invalid file name";
// Stable spans and column spans share it.
inline constexpr std::string_view kSpan = "stable span path has an invalid file name";
inline constexpr std::string_view kIndexSet = "index model path has an invalid file name";
inline constexpr std::string_view kCollection = "document collection path has an invalid file name";
}  // namespace conversion_stop

// The last component of `path` as a string; none when there is none or it is not UTF-8.
std::optional<std::string> path_file_name(const std::filesystem::path& path);
// The same, stopping the program with `stop` where there is none.
std::string file_name_or_stop(const std::filesystem::path& path, std::string_view stop);

// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
inline constexpr FileTime kUnixEpochAsFileTime = 116'444'736'000'000'000ULL;

// A file time as a duration since the UNIX epoch: none for a time before the epoch.
std::optional<MetadataDuration> file_time_since_epoch(FileTime time);

// `tick_start` from the tick range, the file name, `override_last_modified` as a duration since
// the epoch (absent when absent or before the epoch), `order_within_tick` and
// `sequence_recover_min` copied. `write_head` is always absent: only the write-head operations
// set it.
StreamBufMetadata ingest_buf_metadata(const IngestBufModel& buf);
// The ranges' bounds, the file name, the index set's id when there is one, `file_size`,
// `physical_count` and `sequence_recover_max`.
StreamSpanMetadata stable_span_metadata(const StableSpanModel& span);
// The ranges' bounds, the file name and `file_size`.
SeriesSpanMetadata column_span_metadata(const ColumnSpanModel& span);
// An index set is recorded by its file name alone.
std::string index_set_file_name(const IndexSetModel& index_set);
// The file name and a copy of the collection's name.
DocumentCollectionMetadata document_collection_metadata(const DocumentCollectionModel& coll);

}  // namespace oskel::bytes
