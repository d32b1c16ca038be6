#include "oskel/tl/operation/file_set.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_block_marker.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_header.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_scan.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_verify.h"
#include "oskel/bytes/persistent/key_value_store/error.h"
#include "oskel/bytes/persistent/key_value_store/reader.h"
#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/bytes/store/metadata/metadata_records.h"
#include "oskel/bytes/store/metadata/store_params.h"
#include "oskel/std/platform/mapped_region.h"
#include "oskel/std/platform/file.h"
#include "oskel/std/platform/fs.h"
#include "oskel/tl/utility_error.h"

namespace oskel::tl {

namespace {

namespace prefix = bytes::metadata_prefix;
using bytes::FileId;
using bytes::StoreKey;
using Values = bytes::Metadata::Values;

inline constexpr ErrorDomain kFileSetDomain{"store file set", ErrorCategory::kInvalidInput};

using FileSetError = StoreFileError<kFileSetDomain>;

UtilityError corrupted_value(Error cause) {
  return command_failed("reading metadata", FileSetError::corrupted_value(std::move(cause)));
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
    return fail(command_failed("opening metadata store", FileSetError::metadata_missing()));
  }
  auto values = read_metadata_values(listed->front());
  if (!values) return fail(command_failed("opening metadata store", values.error()));
  return std::move(*values);
}

Result<bytes::Metadata, UtilityError> open_current_metadata(const bytes::StoreFiles& files) {
  auto listed = list_metadata_files(files);
  if (!listed || listed->empty()) {
    return fail(command_failed("opening metadata store",
                               listed ? FileSetError::metadata_missing() : listed.error()));
  }
  auto md = bytes::Metadata::open(listed->front(), std::nullopt);
  if (!md) return fail(command_failed("opening metadata store", md.error()));
  return std::move(*md);
}

Result<std::optional<std::string>, UtilityError> unfinished_creation(
    const bytes::StoreFiles& files) {
  auto listed = list_metadata_files(files);
  if (!listed) return fail(command_failed("finding existing metadata files", listed.error()));
  if (!listed->empty()) return std::optional<std::string>();
  auto data = files.scan();
  if (!data) return fail(command_failed("listing the store's files", data.error().to_error()));
  for (const std::filesystem::path& p : *data) {
    // A temporary file never became part of the store.
    if (p.extension() != ".tmp") return std::optional<std::string>();
  }
  return std::optional<std::string>(
      "The store holds no metadata yet: its creation was cut short before anything was committed "
      "to it, and its next open creates it");
}

Result<std::filesystem::path, UtilityError> replace_keeping_original(
    const bytes::StoreFiles& files, const std::filesystem::path& path,
    std::span<const std::uint8_t> bytes) {
  const std::string shown = lossy_path_text(path);
  const std::filesystem::path temp = files.tmp_path();
  {
    auto file = platform::File::open(temp, platform::OpenMode::kCreateNew);
    if (!file) return fail(command_failed("creating " + lossy_path_text(temp), file.error()));
    Result<void> written = file->write_all_at(bytes, 0);
    if (written) written = file->sync();
    if (written) written = file->close();
    if (!written) {
      (void)platform::remove_file(temp);
      return fail(command_failed("writing " + lossy_path_text(temp), written.error()));
    }
  }
  // The original stays whole under a junk name, which no open ever deletes, before the new
  // bytes take its name: a crash at any step leaves one of the two under it.
  std::optional<std::filesystem::path> aside;
  for (unsigned n = 0; n < 6 && !aside; ++n) {
    const std::filesystem::path candidate = bytes::StoreFiles::aside_name(path, n, "junk");
    if (platform::exists(candidate)) continue;
    if (auto copied = platform::copy_file(path, candidate, false); !copied) {
      (void)platform::remove_file(temp);
      return fail(command_failed("keeping " + shown + " aside", copied.error()));
    }
    aside = candidate;
  }
  Result<void> moved =
      aside ? platform::sync_file_by_path(*aside)
            : Result<void>(fail(FileSetError::finding("every junk name of the file is taken")));
  if (moved) moved = platform::rename_replace(temp, path);
  if (moved) moved = platform::sync_directory(files.directory);
  if (!moved) {
    (void)platform::remove_file(temp);
    return fail(command_failed("replacing " + shown, moved.error()));
  }
  return *aside;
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

// One stream or series ingest buffer and what its full read found.
struct VerifiedBuffer {
  Entry<bytes::StreamBufMetadata> entry;
  bool series = false;
  std::filesystem::path path;
  bytes::IngestBufExpectation expected;
  bytes::IngestBufVerification found;
};

// At most this many damaged records of one buffer are listed one by one.
constexpr std::size_t kListedRecords = 8;

// The store's tick interval, as the committed values hold it (the default when they do not).
u128 tick_interval_of(const Values& values) {
  for (const bytes::StoreParams::Descriptor& d : bytes::StoreParams::descriptors()) {
    if (d.name != "tick_interval") continue;
    const auto it = values.find(StoreKey::from_bytes(d.key));
    if (it == values.end()) break;
    // The value was checked to decode when the metadata was read.
    if (auto v = d.decode(it->second)) return *v;
    break;
  }
  return bytes::StoreParams{}.tick_interval.get();
}

// Every ingest buffer of the stream, then of the series, in key order, that its full read finds
// damaged or ending in what an interrupted write left.
Result<std::vector<VerifiedBuffer>, UtilityError> verify_buffers(const bytes::StoreFiles& files) {
  const Values values = OSKEL_TRY(read_current_metadata(files));
  const u128 interval = tick_interval_of(values);
  std::vector<VerifiedBuffer> out;
  for (const bool series : {false, true}) {
    const std::string_view p = series ? prefix::kSeriesBuf : prefix::kStreamBuf;
    for (auto& e : OSKEL_TRY(list_records<bytes::StreamBufMetadata>(values, p, decode_buf))) {
      auto path = data_file_path(files, e.record.file_name);
      if (!path) {
        return fail(
            command_failed("inspecting ingest buffer",
                           FileSetError::outside_store("ingest buffer", e.record.file_name)));
      }
      bytes::IngestBufExpectation expected;
      const u128 start = e.record.tick_start - e.record.tick_start % interval;
      const u128 end = start + interval < start ? ~u128{0} : start + interval;
      expected.keys = std::pair<u128, u128>{start, end};
      expected.write_head = e.record.write_head;
      auto found = bytes::verify_ingest_buffer_file(*path, expected);
      if (!found) return fail(command_failed("inspecting ingest buffer", found.error().to_error()));
      if (!found->damaged() && !found->tail) continue;
      out.push_back({std::move(e), series, *path, expected, std::move(*found)});
    }
  }
  return out;
}

std::string buffer_shown(const VerifiedBuffer& b) {
  return "The `.tick` file " + lossy_path_text(b.path);
}

// Writes the identifier of an ingest buffer over a damaged one, so that the blocks behind it can
// be read again: the kind with a meta section when one follows, else the plain kind (which a file
// too short for an identifier is made into). The bytes after the identifier are kept.
Result<void, UtilityError> rewrite_ingest_buffer_header(platform::File& file,
                                                        const std::string& shown) {
  auto size = file.size();
  if (!size) return fail(command_failed("inspecting `.tick` file " + shown, size.error()));
  using Header = bytes::IngestBufHeader;
  auto kind = bytes::FileIdentifierKind::IngestBuf;
  if (*size < Header::kIdentLen) {
    if (auto cut = file.set_length(0); !cut) {
      return fail(command_failed("trimming `.tick` file " + shown, cut.error()));
    }
  } else if (*size > Header::kMetaAt) {
    std::byte next{};
    auto read = file.read_exact_at(std::span<std::byte>(&next, 1), Header::kMetaAt);
    if (!read) return fail(command_failed("reading `.tick` file " + shown, read.error()));
    if (std::to_integer<std::uint8_t>(next) == bytes::IngestBlockMarker::kMetaByte)
      kind = Header::kCurrentKind;
  }
  const auto ident = bytes::FileIdentifier::bytes(kind);
  if (auto written = file.write_all_at(std::span<const std::uint8_t>(ident), 0); !written) {
    return fail(command_failed("writing `.tick` file " + shown, written.error()));
  }
  return {};
}

// The buffer's bytes without its damaged records: the identifier and meta section, then each
// committed block with the records that read back sound, ended by the commit marker (a block left
// without records is dropped). A block that damage cut off from its end marker is ended with one.
Result<std::vector<std::uint8_t>, UtilityError> sound_records_of(const VerifiedBuffer& b) {
  auto view = platform::MappedRegion::map_file(b.path);
  if (!view) {
    return fail(command_failed("reading `.tick` file " + lossy_path_text(b.path),
                               view.error().to_error()));
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(view->data());
  const std::span<const std::uint8_t> bytes(data, static_cast<std::size_t>(view->size()));
  std::set<std::uint64_t> damaged;
  for (const bytes::IngestBufCorruptionInfo& r : b.found.records)
    damaged.insert(r.corruption().header_start());
  std::vector<std::uint8_t> out(bytes.begin(), bytes.begin() + b.found.body_start);
  std::uint8_t marker = 0;
  bytes::IngestBlockMarker::commit().write(std::span<std::uint8_t>(&marker, 1));
  for (const bytes::IngestBufBlockPlace& block : b.found.blocks) {
    bool any = false;
    for (const bytes::IngestBufRecordPlace& r : block.records) {
      if (damaged.contains(r.header)) continue;
      out.insert(out.end(), bytes.begin() + r.header, bytes.begin() + r.payload_end);
      any = true;
    }
    if (any) out.push_back(marker);
  }
  // The store numbers the records of a tick's next buffer, and of appends to this one, from the
  // buffer's length: the file keeps its length with an aborted block of filler, which no read
  // returns, so that no number of a record it still holds is handed out again.
  std::uint64_t held = 0;
  for (const bytes::IngestBufBlockPlace& block : b.found.blocks) held = std::max(held, block.end);
  const std::uint64_t header = bytes::IngestBlockMarker::kRecordHeaderLen;
  if (held > out.size() + header + 1 && held - out.size() < 0xFFFFFFFFull) {
    const std::uint64_t filler = held - out.size() - header - 1;
    const std::size_t at = out.size();
    out.resize(at + header);
    bytes::IngestBlockMarker::record(b.expected.keys ? b.expected.keys->first | 1 : 1,
                                     static_cast<std::uint32_t>(filler))
        .write(std::span<std::uint8_t>(out).subspan(at));
    out.resize(out.size() + filler, 0);
    std::uint8_t abort = 0;
    bytes::IngestBlockMarker::abort().write(std::span<std::uint8_t>(&abort, 1));
    out.push_back(abort);
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>, UtilityError> check_ingest_buffers(
    const bytes::StoreFiles& files, std::vector<std::string>* notes) {
  std::vector<std::string> lines;
  for (const VerifiedBuffer& b : OSKEL_TRY(verify_buffers(files))) {
    const std::string shown = buffer_shown(b);
    std::vector<std::string> found;
    if (b.found.framing) found.push_back(b.found.framing->debug());
    for (const bytes::IngestBufCorruptionInfo& r : b.found.records) {
      // The record whose key the framing damage lies in is that same finding.
      std::string text = r.debug();
      if (found.empty() || found.front() != text) found.push_back(std::move(text));
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (i == kListedRecords) {
        lines.push_back(shown + " holds " + std::to_string(found.size() - i) +
                        " more damaged records");
        break;
      }
      lines.push_back(shown + " is corrupted: " + found[i]);
    }
    if (b.found.tail && notes != nullptr) {
      notes->push_back(shown +
                       " ends in a block that an interrupted write left uncommitted, which every "
                       "read ignores: " +
                       b.found.tail->debug());
    }
  }
  return lines;
}

Result<std::vector<std::string>, UtilityError> trim_ingest_buffers(const bytes::StoreFiles& files) {
  std::vector<VerifiedBuffer> found = OSKEL_TRY(verify_buffers(files));
  std::vector<std::string> lines;
  // Buffers whose recorded write head lies past what they now hold: (id, series, new length).
  std::vector<std::tuple<FileId, bool, std::uint64_t>> heads;
  for (VerifiedBuffer& b : found) {
    const std::string shown = lossy_path_text(b.path);
    if (b.found.framing &&
        b.found.framing->corruption().kind() ==
            bytes::IngestBufCorruption::Kind::InvalidFileHeader) {
      // Cutting at the header would leave a file that still has none, and every later repair
      // would cut it again: the identifier is written anew and the file read again behind it.
      auto file = platform::File::open(b.path, platform::OpenMode::kReadWrite);
      if (!file) return fail(command_failed("opening `.tick` file " + shown, file.error()));
      OSKEL_TRY(rewrite_ingest_buffer_header(*file, shown));
      if (auto synced = file->sync(); !synced) {
        return fail(command_failed("flushing `.tick` file " + shown, synced.error()));
      }
      (void)file->close();
      lines.push_back("Rewrote the header of `.tick` file " + shown + ": " +
                      b.found.framing->debug());
      // Read again as far as it goes: a recorded write head past it is brought down below.
      bytes::IngestBufExpectation expected = b.expected;
      expected.write_head.reset();
      auto again = bytes::verify_ingest_buffer_file(b.path, expected);
      if (!again) return fail(command_failed("inspecting ingest buffer", again.error().to_error()));
      if (!again->damaged() && !again->tail) {
        if (b.entry.record.write_head && *b.entry.record.write_head > again->scan.file_length)
          heads.emplace_back(b.entry.id, b.series, again->scan.file_length);
        continue;
      }
      b.found = std::move(*again);
    }

    // Where the file can be cut: at the damage or the tail, else its end. A cut is enough when no
    // damaged record lies before it and no sound record after it.
    const bytes::IngestBufCorruptionInfo* at_cut =
        b.found.framing ? &*b.found.framing : b.found.tail ? &*b.found.tail : nullptr;
    const std::uint64_t cut_at = at_cut ? at_cut->recover() : b.found.scan.file_length;
    std::set<std::uint64_t> damaged;
    for (const bytes::IngestBufCorruptionInfo& r : b.found.records)
      damaged.insert(r.corruption().header_start());
    std::size_t sound = 0, sound_past_cut = 0;
    for (const bytes::IngestBufBlockPlace& block : b.found.blocks) {
      for (const bytes::IngestBufRecordPlace& r : block.records) {
        if (damaged.contains(r.header)) continue;
        ++sound;
        if (r.header >= cut_at) ++sound_past_cut;
      }
    }
    const bool keeps_more = sound_past_cut != 0 || (!damaged.empty() && *damaged.begin() < cut_at);
    std::uint64_t length = 0;
    if (!keeps_more) {
      // Nothing sound lies past the last whole block: the file is cut there.
      length = cut_at;
      auto file = platform::File::open(b.path, platform::OpenMode::kReadWrite);
      if (!file) return fail(command_failed("opening `.tick` file " + shown, file.error()));
      if (auto cut = file->set_length(length); !cut) {
        return fail(command_failed("trimming `.tick` file " + shown, cut.error()));
      }
      if (auto synced = file->sync(); !synced) {
        return fail(command_failed("flushing `.tick` file " + shown, synced.error()));
      }
      const bytes::IngestBufCorruptionInfo& info = at_cut ? *at_cut : b.found.records.front();
      lines.push_back("Trimmed `.tick` file " + shown + " to " + std::to_string(length) +
                      " bytes to exclude corruption: " + info.debug());
    } else {
      // Damaged records inside committed blocks, or sound records past damage: the buffer is
      // written anew with every sound record, the original kept aside whole.
      const std::vector<std::uint8_t> rewritten = OSKEL_TRY(sound_records_of(b));
      const std::filesystem::path aside =
          OSKEL_TRY(replace_keeping_original(files, b.path, rewritten));
      length = rewritten.size();
      const bytes::IngestBufCorruptionInfo& first =
          b.found.framing ? *b.found.framing : b.found.records.front();
      lines.push_back("Rewrote `.tick` file " + shown + " with its " + std::to_string(sound) +
                      " sound records, keeping the original as " + lossy_path_text(aside) +
                      ": " + first.debug());
    }
    // The store resumes reading a buffer up to its recorded write head: one past the new length
    // would name bytes that are gone, and one that the rewrite moved would name others.
    if (b.entry.record.write_head && (*b.entry.record.write_head > length || keeps_more))
      heads.emplace_back(b.entry.id, b.series, length);
  }
  if (heads.empty()) return lines;
  auto md = OSKEL_TRY(open_current_metadata(files));
  auto batch = md.begin_batch();
  if (!batch) return fail(command_failed("beginning metadata transaction", batch.error()));
  for (const auto& [id, series, head] : heads) {
    if (series) {
      batch->set_series_buf_write_head(id, head);
    } else {
      batch->set_stream_buf_write_head(id, head);
    }
  }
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
    return fail(command_failed("opening metadata store", FileSetError::metadata_missing()));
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
