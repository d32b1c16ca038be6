#include "oskel/tl/operation/file_set.h"

#include <map>
#include <set>
#include <utility>

#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_block_marker.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_scan.h"
#include "oskel/bytes/persistent/key_value_store/error.h"
#include "oskel/bytes/persistent/key_value_store/reader.h"
#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/bytes/store/metadata/metadata_records.h"
#include "oskel/std/platform/file.h"
#include "oskel/std/platform/fs.h"

namespace oskel::tl {

namespace {

namespace prefix = bytes::metadata_prefix;
using bytes::FileId;
using bytes::StoreKey;
using Values = bytes::Metadata::Values;

inline constexpr ErrorDomain kFileSetDomain{"store file set", ErrorCategory::kInvalidInput};

Error plain(std::string text) { return Error(kFileSetDomain, 0, std::move(text)); }

UtilityError corrupted_value(Error cause) {
  return command_failed("reading metadata",
                        Error(kFileSetDomain, 0, "corrupted metadata value", std::move(cause)));
}

// The data file a record names, in the store directory. A name that is not one plain entry of
// that directory (empty, ".", "..", or holding a separator) names no file of the store: every
// step that would touch it treats it as absent instead of following it elsewhere.
std::optional<std::filesystem::path> data_file_path(const bytes::StoreFiles& files,
                                                    std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return files.join(name);
}

bool file_present(const std::optional<std::filesystem::path>& path) {
  return path && platform::stat_path(*path).has_value();
}

// One record of a prefix: its id, its full key and the decoded record.
template <class R>
struct Entry {
  FileId id;
  StoreKey key;
  R record;
};

// The records under `p` in key order, decoded with `decode`; keys that are not a prefix and a
// 16-byte id are skipped.
template <class R, class Decode>
Result<std::vector<Entry<R>>, UtilityError> list_records(const Values& values, std::string_view p,
                                                         Decode&& decode) {
  std::vector<Entry<R>> out;
  for (const auto& [key, value] : StoreKey::prefix_range(p).within(values)) {
    auto record = decode(std::span<const std::uint8_t>(value));
    if (!record) return fail(corrupted_value(std::move(record).error()));
    const auto id = bytes::MetadataKey::file_id(key);
    if (key.as_bytes().size() != 24 || !id) continue;
    out.push_back(Entry<R>{*id, key, std::move(*record)});
  }
  return out;
}

auto decode_buf = [](std::span<const std::uint8_t> v) {
  return bytes::StreamBufMetadata::decode(v);
};
auto decode_span = [](std::span<const std::uint8_t> v) {
  return bytes::StreamSpanMetadata::decode(v);
};
auto decode_name = [](std::span<const std::uint8_t> v) { return bytes::decode_metadata_string(v); };

std::vector<std::filesystem::path> paths_of(const std::vector<bytes::GenerationCandidate>& c) {
  std::vector<std::filesystem::path> out;
  out.reserve(c.size());
  for (const auto& g : c) out.push_back(g.path);
  return out;
}

// A missing file's record: its key and the file name it holds.
struct Missing {
  StoreKey key;
  std::string name;
};

}  // namespace

Result<std::vector<std::filesystem::path>> list_metadata_files(const bytes::StoreFiles& files) {
  auto listed = bytes::StoreDirectory::list(files);
  if (!listed) return fail(std::move(listed).error());
  return paths_of(*listed);
}

Result<Values> read_metadata_values(const std::filesystem::path& path) {
  auto replay = bytes::KeyValueStore::replay(path);
  if (!replay) return fail(std::move(replay).error());
  if (!replay->committed) return fail(bytes::KeyValueStoreError::no_commit(path.string()));
  auto reader = bytes::KeyValueReader::open(replay->snapshot, replay->readers);
  if (!reader) return fail(std::move(reader).error());
  Values values = reader->load_all();
  for (const auto& [key, value] : values) {
    OSKEL_TRY(bytes::validate_metadata_value(key.as_bytes(), value));
  }
  return values;
}

Result<Values, UtilityError> read_current_metadata(const bytes::StoreFiles& files) {
  auto listed = list_metadata_files(files);
  if (!listed) return fail(command_failed("opening metadata store", listed.error()));
  if (listed->empty()) {
    return fail(command_failed("opening metadata store", plain("the metadata store is missing")));
  }
  auto values = read_metadata_values(listed->front());
  if (!values) return fail(command_failed("opening metadata store", values.error()));
  return std::move(*values);
}

Result<std::vector<std::string>, UtilityError> store_problem_analysis(
    const bytes::StoreFiles& files, bool repair) {
  auto listed = list_metadata_files(files);
  if (!listed) return fail(command_failed("finding existing metadata files", listed.error()));
  if (listed->empty()) {
    if (repair) return fail(UtilityError::fix_cannot_continue("the metadata store is missing"));
    return std::vector<std::string>{"The metadata store is missing"};
  }
  const std::filesystem::path& current = listed->front();

  std::optional<bytes::Metadata> md;
  Values read_only;
  if (repair) {
    // No checkpoint path source: the repair's commits stay in the current file.
    auto opened = bytes::Metadata::open(current, std::nullopt);
    if (!opened) return fail(command_failed("opening the metadata store", opened.error()));
    md.emplace(std::move(*opened));
  } else {
    auto values = read_metadata_values(current);
    if (!values) {
      return std::vector<std::string>{"The metadata store could not be opened: " +
                                      error_chain_text(values.error())};
    }
    read_only = std::move(*values);
  }
  const Values& values = md ? md->values() : read_only;

  // Scanned in this order: stream buffers, index sets, stable spans, series buffers, column
  // spans, document collections.
  std::vector<Missing> stream_bufs, index_sets, spans, series_bufs, column_spans, collections;
  std::set<FileId> missing_index_ids;
  std::vector<Entry<bytes::StreamSpanMetadata>> unlink;

  auto check_names = [&](auto entries, auto name_of, std::vector<Missing>& missing) {
    for (const auto& e : entries) {
      const std::string& name = name_of(e.record);
      if (!file_present(data_file_path(files, name))) missing.push_back({e.key, name});
    }
  };
  check_names(
      OSKEL_TRY(list_records<bytes::StreamBufMetadata>(values, prefix::kStreamBuf, decode_buf)),
      [](const bytes::StreamBufMetadata& r) -> const std::string& { return r.file_name; },
      stream_bufs);
  for (const auto& e :
       OSKEL_TRY(list_records<std::string>(values, prefix::kIndexSet, decode_name))) {
    if (!file_present(data_file_path(files, e.record))) {
      index_sets.push_back({e.key, e.record});
      missing_index_ids.insert(e.id);
    }
  }
  for (auto& e : OSKEL_TRY(
           list_records<bytes::StreamSpanMetadata>(values, prefix::kStreamSpan, decode_span))) {
    if (!file_present(data_file_path(files, e.record.file_name))) {
      spans.push_back({e.key, e.record.file_name});
    } else if (e.record.index_set && missing_index_ids.contains(*e.record.index_set)) {
      unlink.push_back(std::move(e));
    }
  }
  check_names(
      OSKEL_TRY(list_records<bytes::StreamBufMetadata>(values, prefix::kSeriesBuf, decode_buf)),
      [](const bytes::StreamBufMetadata& r) -> const std::string& { return r.file_name; },
      series_bufs);
  check_names(
      OSKEL_TRY(list_records<bytes::SeriesSpanMetadata>(
          values, prefix::kSeriesSpan,
          [](std::span<const std::uint8_t> v) { return bytes::SeriesSpanMetadata::decode(v); })),
      [](const bytes::SeriesSpanMetadata& r) -> const std::string& { return r.file_name; },
      column_spans);
  check_names(
      OSKEL_TRY(list_records<bytes::DocumentCollectionMetadata>(
          values, prefix::kCollection,
          [](std::span<const std::uint8_t> v) {
            return bytes::DocumentCollectionMetadata::decode(v);
          })),
      [](const bytes::DocumentCollectionMetadata& r) -> const std::string& { return r.file_name; },
      collections);

  std::vector<std::string> lines;
  if (!repair) {
    auto count = [&](std::size_t n, std::string_view text) {
      if (n != 0) lines.push_back(std::to_string(n) + std::string(text));
    };
    constexpr std::string_view kMissing =
        " file(s) are present in the metadata store but missing "
        "from disk";
    count(listed->size() - 1, " invalid metadata checkpoint(s) are present");
    count(stream_bufs.size(), " `.tick`" + std::string(kMissing));
    count(spans.size(), " `.span`" + std::string(kMissing));
    count(index_sets.size(), " `.index`" + std::string(kMissing));
    count(series_bufs.size(), " `.tick`" + std::string(kMissing));
    count(column_spans.size(), " `.cols`" + std::string(kMissing));
    count(collections.size(), " `.docc`" + std::string(kMissing));
    return lines;
  }

  for (std::size_t i = 1; i < listed->size(); ++i) {
    if (auto removed = platform::remove_file((*listed)[i]); !removed) {
      return fail(command_failed("removing " + lossy_path_text((*listed)[i]), removed.error()));
    }
  }
  if (listed->size() > 1) (void)platform::sync_directory(files.directory);

  auto batch = md->begin_batch();
  if (!batch) return fail(command_failed("beginning metadata transaction", batch.error()));
  auto remove_all = [&](const std::vector<Missing>& missing, std::string_view ext) {
    for (const Missing& m : missing) {
      lines.push_back("Removed reference to missing `" + std::string(ext) + "` file " + m.name);
      batch->remove(m.key);
    }
  };
  remove_all(stream_bufs, ".tick");
  remove_all(spans, ".span");
  remove_all(index_sets, ".index");
  for (Entry<bytes::StreamSpanMetadata>& e : unlink) {
    lines.push_back("Unlinked missing index set from span " + e.record.file_name);
    e.record.index_set.reset();
    batch->put_stable_span(e.key, e.record);
  }
  remove_all(series_bufs, ".tick");
  remove_all(column_spans, ".cols");
  remove_all(collections, ".docc");
  if (auto committed = std::move(*batch).commit(); !committed) {
    return fail(command_failed("committing metadata transaction", committed.error()));
  }
  return lines;
}

namespace {

// A corrupt stream ingest buffer found by the scan.
struct CorruptBuffer {
  Entry<bytes::StreamBufMetadata> entry;
  std::filesystem::path path;
  bytes::IngestBufCorruptionInfo info;
};

Result<std::vector<CorruptBuffer>, UtilityError> scan_stream_buffers(
    const bytes::StoreFiles& files) {
  const Values values = OSKEL_TRY(read_current_metadata(files));
  std::vector<CorruptBuffer> out;
  for (auto& e :
       OSKEL_TRY(list_records<bytes::StreamBufMetadata>(values, prefix::kStreamBuf, decode_buf))) {
    auto path = data_file_path(files, e.record.file_name);
    if (!path) {
      return fail(
          command_failed("inspecting ingest buffer",
                         plain("the ingest buffer record names the file `" + e.record.file_name +
                               "`, which does not lie in the store directory")));
    }
    auto scan = bytes::scan_ingest_buffer_file(*path);
    if (!scan) return fail(command_failed("inspecting ingest buffer", scan.error().to_error()));
    if (scan->corruption) {
      out.push_back({std::move(e), *path, std::move(*scan->corruption)});
    } else if (e.record.write_head && scan->file_length < *e.record.write_head) {
      // Sound as far as it goes, but cut short of what was committed to it: the store would
      // fail every read of the buffer at its recorded head.
      bytes::IngestBufCorruptionInfo info(
          bytes::IngestBufCorruption::uncommitted_block(scan->file_length), scan->file_length);
      out.push_back({std::move(e), *path, std::move(info)});
    }
  }
  return out;
}

// Writes the identifier of an ingest buffer over a damaged one, so that the blocks behind it can
// be read again: the kind with a meta section when one follows, else the plain kind (which a file
// too short for an identifier is made into). The bytes after the identifier are kept.
Result<void, UtilityError> rewrite_ingest_buffer_header(platform::File& file,
                                                        const std::string& shown) {
  auto size = file.size();
  if (!size) return fail(command_failed("inspecting `.tick` file " + shown, size.error()));
  auto kind = bytes::FileIdentifierKind::IngestBuf;
  if (*size < 8) {
    if (auto cut = file.set_length(0); !cut) {
      return fail(command_failed("trimming `.tick` file " + shown, cut.error()));
    }
  } else if (*size > 8) {
    std::byte next{};
    auto read = file.read_exact_at(std::span<std::byte>(&next, 1), 8);
    if (!read) return fail(command_failed("reading `.tick` file " + shown, read.error()));
    if (std::to_integer<std::uint8_t>(next) == bytes::IngestBlockMarker::kMetaByte)
      kind = bytes::FileIdentifierKind::IngestBufWithMeta;
  }
  const auto ident = bytes::FileIdentifier::bytes(kind);
  if (auto written = file.write_all_at(std::span<const std::uint8_t>(ident), 0); !written) {
    return fail(command_failed("writing `.tick` file " + shown, written.error()));
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>, UtilityError> check_ingest_buffers(
    const bytes::StoreFiles& files) {
  std::vector<std::string> lines;
  for (const CorruptBuffer& c : OSKEL_TRY(scan_stream_buffers(files))) {
    lines.push_back("The `.tick` file " + lossy_path_text(c.path) +
                    " is corrupted: " + c.info.debug());
  }
  return lines;
}

Result<std::vector<std::string>, UtilityError> trim_ingest_buffers(const bytes::StoreFiles& files) {
  std::vector<CorruptBuffer> corrupt = OSKEL_TRY(scan_stream_buffers(files));
  std::vector<std::string> lines;
  std::vector<std::pair<FileId, std::uint64_t>> heads;
  for (CorruptBuffer& c : corrupt) {
    const std::string shown = lossy_path_text(c.path);
    auto file = platform::File::open(c.path, platform::OpenMode::kReadWrite);
    if (!file) return fail(command_failed("opening `.tick` file " + shown, file.error()));
    if (c.info.corruption().kind() == bytes::IngestBufCorruption::Kind::InvalidFileHeader) {
      // Cutting at the header would leave a file that still has none, and every later repair
      // would cut it again: the identifier is written anew and the file scanned again behind it.
      OSKEL_TRY(rewrite_ingest_buffer_header(*file, shown));
      if (auto synced = file->sync(); !synced) {
        return fail(command_failed("flushing `.tick` file " + shown, synced.error()));
      }
      lines.push_back("Rewrote the header of `.tick` file " + shown + ": " + c.info.debug());
      auto rescan = bytes::scan_ingest_buffer_file(c.path);
      if (!rescan) {
        return fail(command_failed("inspecting ingest buffer", rescan.error().to_error()));
      }
      if (!rescan->corruption) {
        if (c.entry.record.write_head && *c.entry.record.write_head > rescan->file_length) {
          heads.emplace_back(c.entry.id, rescan->file_length);
        }
        continue;
      }
      c.info = std::move(*rescan->corruption);
    }
    const std::uint64_t recover = c.info.recover();
    if (auto cut = file->set_length(recover); !cut) {
      return fail(command_failed("trimming `.tick` file " + shown, cut.error()));
    }
    if (auto synced = file->sync(); !synced) {
      return fail(command_failed("flushing `.tick` file " + shown, synced.error()));
    }
    lines.push_back("Trimmed `.tick` file " + shown + " to " + std::to_string(recover) +
                    " bytes to exclude corruption: " + c.info.debug());
    // The store resumes reading a buffer up to its recorded write head: one past the cut would
    // name bytes that are gone, and the buffer would fail to read at all.
    if (c.entry.record.write_head && *c.entry.record.write_head > recover) {
      heads.emplace_back(c.entry.id, recover);
    }
  }
  if (heads.empty()) return lines;
  auto listed = list_metadata_files(files);
  if (!listed || listed->empty()) {
    return fail(command_failed("opening metadata store",
                               listed ? plain("the metadata store is missing") : listed.error()));
  }
  auto md = bytes::Metadata::open(listed->front(), std::nullopt);
  if (!md) return fail(command_failed("opening metadata store", md.error()));
  auto batch = md->begin_batch();
  if (!batch) return fail(command_failed("beginning metadata transaction", batch.error()));
  for (const auto& [id, head] : heads) batch->set_stream_buf_write_head(id, head);
  if (auto committed = std::move(*batch).commit(); !committed) {
    return fail(command_failed("committing metadata transaction", committed.error()));
  }
  return lines;
}

Result<std::vector<std::string>, UtilityError> remove_2026_1_records(
    const bytes::StoreFiles& files) {
  auto listed = list_metadata_files(files);
  if (!listed) return fail(command_failed("opening metadata store", listed.error()));
  if (listed->empty()) {
    return fail(command_failed("opening metadata store", plain("the metadata store is missing")));
  }
  auto md = bytes::Metadata::open(listed->front(), std::nullopt);
  if (!md) return fail(command_failed("opening metadata store", md.error()));
  const Values& values = md->values();

  const auto bufs =
      OSKEL_TRY(list_records<bytes::StreamBufMetadata>(values, prefix::kStreamBuf, decode_buf));
  const auto spans =
      OSKEL_TRY(list_records<bytes::StreamSpanMetadata>(values, prefix::kStreamSpan, decode_span));
  std::map<FileId, StoreKey> index_sets;
  for (const auto& e : OSKEL_TRY(list_records<std::string>(values, prefix::kIndexSet, decode_name)))
    index_sets.emplace(e.id, e.key);
  // The index sets that spans of the form before 2026.1 still use stay.
  for (const auto& e : OSKEL_TRY(list_records<bytes::StreamSpanMetadata001>(
           values, prefix::kStreamSpan001, [](std::span<const std::uint8_t> v) {
             return bytes::StreamSpanMetadata001::decode(v);
           }))) {
    if (e.record.index_set) index_sets.erase(*e.record.index_set);
  }

  auto batch = md->begin_batch();
  if (!batch) return fail(command_failed("beginning metadata store transaction", batch.error()));
  for (const auto& e : bufs) batch->remove(e.key);
  for (const auto& e : spans) batch->remove(e.key);
  for (const auto& [id, key] : index_sets) batch->remove(key);
  if (auto committed = std::move(*batch).commit(); !committed) {
    return fail(command_failed("committing metadata transaction", committed.error()));
  }
  std::vector<std::string> lines;
  auto count = [&](std::size_t n, std::string_view what) {
    if (n != 0) lines.push_back("removed " + std::to_string(n) + " 2026.1 " + std::string(what));
  };
  count(bufs.size(), "ingest bufs");
  count(spans.size(), "stable spans");
  count(index_sets.size(), "index sets");
  return lines;
}

}  // namespace oskel::tl
