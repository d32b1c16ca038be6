/*
 * Turns kernel models into the metadata records that describe them. A record carries only the
 * file's name, not its directory, and each conversion takes that name through file_name_or_stop,
 * which panics with the stop text of its kind when the path has no usable name. Conversions of
 * buffers and spans copy the remaining fields, with absent optional values left absent.
 */
#include "oskel/bytes/store/kernel/model/metadata_conversions.h"

#include "oskel/json/utf8.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {

std::optional<std::string> path_file_name(const std::filesystem::path& path) {
  // The last normal component: trailing separators and "." components name no file of their
  // own, and a path ending in ".." names none at all.
  std::string_view s = path.native();
  // Each pass strips one trailing piece until none is left: "a/b/./" becomes "a/b/.", then "a/b",
  // and the name is "b". Both "/" and "." shrink to nothing and give no name.
  while (!s.empty()) {
    if (s.back() == '/') {
      s.remove_suffix(1);
    } else if (s == ".") {
      s = {};
    } else if (s.ends_with("/.")) {
      s.remove_suffix(2);
    } else {
      break;
    }
  }
  const auto slash = s.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (name.empty() || name == ".." || !json::is_valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

std::string file_name_or_stop(const std::filesystem::path& path, std::string_view stop) {
  std::optional<std::string> name = path_file_name(path);
  if (!name) panic(std::string(stop));
  return std::move(*name);
}

// FileTime counts units of 100 ns, so 10,000,000 of them make a second and the remainder times 100
// is nanoseconds: 10,000,025 units after the epoch give 1 s and 2,500 ns. Times before the epoch
// have no result, as the subtraction would not give a valid duration.
std::optional<MetadataDuration> file_time_since_epoch(FileTime time) {
  if (time < kUnixEpochAsFileTime) return std::nullopt;
  const FileTime since = time - kUnixEpochAsFileTime;
  return MetadataDuration{since / 10'000'000, static_cast<std::uint32_t>(since % 10'000'000 * 100)};
}

StreamBufMetadata ingest_buf_metadata(const IngestBufModel& buf) {
  StreamBufMetadata r;
  r.tick_start = buf.tick_range.start;
  r.file_name = file_name_or_stop(buf.path, conversion_stop::kIngestBuf);
  // Only an overridden time is recorded, and one before the epoch leaves the field empty too.
  if (buf.override_last_modified) {
    r.last_modified_since_epoch = file_time_since_epoch(*buf.override_last_modified);
  }
  r.order_within_tick = buf.order_within_tick;
  r.sequence_recover_min = buf.sequence_recover_min;
  return r;
}

StreamSpanMetadata stable_span_metadata(const StableSpanModel& span) {
  StreamSpanMetadata r;
  r.logical_range_start = span.logical_range.start;
  r.logical_range_end = span.logical_range.end;
  r.physical_range_start = span.physical_range.start;
  r.physical_range_end = span.physical_range.end;
  r.file_name = file_name_or_stop(span.path, conversion_stop::kSpan);
  if (span.index_set) r.index_set = FileId{span.index_set->file_id};
  r.file_size = span.file_size;
  r.physical_count = span.physical_count;
  r.sequence_recover_max = span.sequence_recover_max;
  return r;
}

SeriesSpanMetadata column_span_metadata(const ColumnSpanModel& span) {
  SeriesSpanMetadata r;
  r.logical_range_start = span.logical_range.start;
  r.logical_range_end = span.logical_range.end;
  r.physical_range_start = span.physical_range.start;
  r.physical_range_end = span.physical_range.end;
  r.file_name = file_name_or_stop(span.path, conversion_stop::kSpan);
  r.file_size = span.file_size;
  return r;
}

std::string index_set_file_name(const IndexSetModel& index_set) {
  return file_name_or_stop(index_set.path, conversion_stop::kIndexSet);
}

DocumentCollectionMetadata document_collection_metadata(const DocumentCollectionModel& coll) {
  return {file_name_or_stop(coll.path, conversion_stop::kCollection), coll.name};
}

}  // namespace oskel::bytes
