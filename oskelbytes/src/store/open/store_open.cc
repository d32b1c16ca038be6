/*
 * Opens a store directory by recovering its metadata, comparing the files the metadata names with
 * those on disk, and building a kernel from the result. Store::open takes the lock, reads the
 * parameters and scans the directory; list_store_files then turns the records into models and
 * notes in one shared listing which paths are claimed and which are missing. Scanned files claimed
 * by neither a record nor the follower checkpoint are moved aside. This move comes after all
 * records have been read, so a record that fails to decode ends the open with the files still in
 * place.
 */
#include "oskel/bytes/store/open/store_open.h"

#include <string>
#include <string_view>

#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/kernel/model/kernel_model.h"
#include "oskel/bytes/store/kernel/model/metadata_conversions.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/bytes/store/open/collection_file_check.h"
#include "oskel/bytes/store/replication/follower/follower_checkpoint_entries.h"
#include "oskel/bytes/store/random_file_id.h"
#include "oskel/bytes/store/store.h"
#include "oskel/std/platform/fs.h"

namespace oskel::bytes {

namespace {

using Kind = StoreError::Kind;

StoreError metadata_failure(Error cause) {
  return StoreError(Kind::OpenMetadataStore, std::move(cause));
}

// Wraps the field error twice, first as a corrupted metadata value that carries the key's bytes
// and then as a store error, so the failure stays tied to the record it came from.
StoreError corrupted(const StoreKey& key, const FileRecordFieldError& what) {
  return metadata_failure(
      MetadataValueError::corrupted(key.as_bytes(), what.to_error()).to_error());
}

// The store keeps a single file name in every record; anything else (a separator, an empty
// name, "." or "..") would point outside the store directory and cannot come from the store.
Result<std::filesystem::path, StoreError> listed_path(const StoreFiles& files, const StoreKey& key,
                                                      std::string_view name) {
  // The explicit length of 2 keeps the NUL byte in the search set; built from the literal alone,
  // the view would end at the NUL and look for the slash only. For example, "a/b" and ".." are
  // refused, while "..a" passes.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return fail(corrupted(key, FileRecordFieldError::foreign_file_name(name)));
  }
  return files.join(name);
}

// A stored last-modified time (a duration since the UNIX epoch) as a file time; none when it
// does not fit one. Nanoseconds beyond a second carry into the seconds.
std::optional<FileTime> file_time_from_epoch(const MetadataDuration& d) {
  // Counts in units of 100 ns, with any remainder below that dropped: 1 s and 250 ns give
  // 10,000,000 + 2 units on top of the epoch offset. The sum is made in u128 so that a huge
  // seconds value reaches the range check below instead of wrapping.
  const u128 units = u128{d.secs} * 10'000'000 + d.nanos / 100 + kUnixEpochAsFileTime;
  if (units > u128{~FileTime{0}}) return std::nullopt;
  return static_cast<FileTime>(units);
}

// Whatever makes stat_path come back empty counts as absent, so a path that cannot be examined is
// treated like one that does not exist.
bool file_present(const std::filesystem::path& path) {
  return static_cast<bool>(platform::stat_path(path));
}

// Claims the file and notes it as missing when it is not present; answers whether it is missing.
bool claim_listed(StoreFileListing& listing, const std::filesystem::path& path, bool present) {
  if (!present) listing.missing.insert(path);
  // A missing path is listed as well, and the result is the inverse of `present`. Since `missing`
  // is a set, a path named by two records counts once there.
  listing.listed.push_back(path);
  return !present;
}

// Serves both the stream and the series buffers; the caller picks the key prefix, the schema and
// the output vector, while claims and write states go to the shared listing.
Result<void, StoreError> list_ingest_bufs(const Metadata& md, const StoreFiles& files,
                                          u128 tick_interval, std::string_view prefix,
                                          Schema schema, std::vector<IngestBufModel>& out,
                                          StoreFileListing& listing) {
  for (const auto& [key, value] : md.scan_prefix(prefix)) {
    // Decoding has three outcomes: an error ends the listing, an empty entry is skipped without
    // claiming a file, and a full entry yields the id and its record.
    auto entry = StreamBufMetadata::decode_entry(key.as_bytes(), value);
    if (!entry) return fail(metadata_failure(std::move(entry).error()));
    if (!*entry) continue;
    auto& [id, record] = **entry;
    auto path = listed_path(files, key, record.file_name);
    if (!path) return fail(std::move(path).error());
    IngestBufModel buf;
    buf.file_id = id;
    buf.path = std::move(*path);
    // Rounds the start down to a multiple of the interval, so buffers of one tick get equal ranges
    // whatever start they recorded. With an interval of 10, a recorded start of 25 gives a range
    // that starts at 20.
    buf.tick_range =
        TickRange{record.tick_start - record.tick_start % tick_interval, tick_interval};
    if (record.last_modified_since_epoch) {
      buf.override_last_modified = file_time_from_epoch(*record.last_modified_since_epoch);
      // A time that does not fit is reported as corruption; leaving the override empty would make
      // the record look as if it had stored no time at all.
      if (!buf.override_last_modified) {
        return fail(corrupted(key, FileRecordFieldError::last_modified_out_of_range()));
      }
    }
    buf.order_within_tick = record.order_within_tick;
    buf.sequence_recover_min = record.sequence_recover_min;
    buf.schema = schema;
    claim_listed(listing, buf.path, file_present(buf.path));
    // Only a record with a write head gets a write state. Stream and series buffers share this map
    // by file id, and a later entry with the same id replaces the earlier one.
    if (record.write_head) {
      // The committed length the buffer's writer resumes from.
      listing.write_states.insert_or_assign(
          id, IngestBufWriteState{IngestBufCommit(*record.write_head), nullptr});
    }
    out.push_back(std::move(buf));
  }
  return {};
}

Result<void, StoreError> list_stable_spans(const Metadata& md, const StoreFiles& files,
                                           StoreFileListing& listing) {
  for (const auto& [key, value] : md.scan_prefix(metadata_prefix::kStreamSpan)) {
    auto entry = StreamSpanMetadata::decode_entry(key.as_bytes(), value);
    if (!entry) return fail(metadata_failure(std::move(entry).error()));
    if (!*entry) continue;
    auto& [id, record] = **entry;
    auto path = listed_path(files, key, record.file_name);
    if (!path) return fail(std::move(path).error());
    // The index set is resolved in full before the span claims anything, so a bad reference
    // returns an error without adding this span's paths to the listing.
    std::optional<IndexSetModel> index_set;
    if (record.index_set) {
      // The span's record holds only the id of its index set; the file name is stored under a key
      // of its own and needs this second lookup. A dangling id is an error, unlike an index file
      // that is absent on disk, which is merely noted as missing below.
      const StoreKey index_key = MetadataKey::record(metadata_prefix::kIndexSet, *record.index_set);
      const Bytes* stored = md.get_committed(index_key);
      if (stored == nullptr) {
        return fail(StoreError::open(
            "missing index model metadata `" + metadata_key_text(index_key.as_bytes()) +
            "` for the stable span `" + metadata_key_text(key.as_bytes()) + "`"));
      }
      auto name = decode_stored<std::string>(index_key.as_bytes(), *stored,
                                             [](auto b) { return decode_metadata_string(b); });
      if (!name) return fail(metadata_failure(std::move(name).error()));
      auto index_path = listed_path(files, index_key, *name);
      if (!index_path) return fail(std::move(index_path).error());
      index_set = IndexSetModel{*record.index_set, std::move(*index_path), Schema::Stream};
    }
    StableSpanModel span;
    span.file_id = id;
    span.path = std::move(*path);
    span.logical_range = {record.logical_range_start, record.logical_range_end};
    span.physical_range = {record.physical_range_start, record.physical_range_end};
    span.file_size = record.file_size;
    span.physical_count = record.physical_count;
    span.sequence_recover_max = record.sequence_recover_max;
    span.schema = Schema::Stream;
    claim_listed(listing, span.path, file_present(span.path));
    // The index file needs its own claim, or it would be moved aside as unlisted even though its
    // span is kept. If both files are absent, they count as two missing files.
    if (index_set) claim_listed(listing, index_set->path, file_present(index_set->path));
    span.index_set = std::move(index_set);
    listing.stable_spans.push_back(std::move(span));
  }
  return {};
}

// Follows the same steps as the stable spans, but these records refer to no index set, so each one
// claims a single file.
Result<void, StoreError> list_column_spans(const Metadata& md, const StoreFiles& files,
                                           StoreFileListing& listing) {
  for (const auto& [key, value] : md.scan_prefix(metadata_prefix::kSeriesSpan)) {
    auto entry = SeriesSpanMetadata::decode_entry(key.as_bytes(), value);
    if (!entry) return fail(metadata_failure(std::move(entry).error()));
    if (!*entry) continue;
    auto& [id, record] = **entry;
    auto path = listed_path(files, key, record.file_name);
    if (!path) return fail(std::move(path).error());
    ColumnSpanModel span;
    span.file_id = id;
    span.path = std::move(*path);
    span.logical_range = {record.logical_range_start, record.logical_range_end};
    span.physical_range = {record.physical_range_start, record.physical_range_end};
    span.file_size = record.file_size;
    span.schema = Schema::Series;
    claim_listed(listing, span.path, file_present(span.path));
    listing.column_spans.push_back(std::move(span));
  }
  return {};
}

Result<void, StoreError> list_collections(const Metadata& md, const StoreFiles& files,
                                          StoreFileListing& listing) {
  for (const auto& [key, value] : md.scan_prefix(metadata_prefix::kCollection)) {
    auto entry = DocumentCollectionMetadata::decode(key.as_bytes(), value);
    if (!entry) return fail(metadata_failure(std::move(entry).error()));
    if (!*entry) continue;
    auto& [id, record] = **entry;
    auto path = listed_path(files, key, record.file_name);
    if (!path) return fail(std::move(path).error());
    // Presence is judged by collection_file_present here rather than by a plain stat. The separate
    // flag matters because a missing collection stops a standalone open too, where other missing
    // files do not.
    if (claim_listed(listing, *path, collection_file_present(*path)))
      listing.collection_missing = true;
    listing.collections.push_back(DocumentCollectionModel{id, std::move(*path), Schema::Docs,
                                                          std::move(record.collection_name)});
  }
  return {};
}

// Claims the follower checkpoint and every file it lists. A checkpoint that cannot be opened or
// read claims nothing, so it is set aside with the files it would have kept.
void claim_follower_checkpoint(const StoreFiles& files,
                               std::set<std::filesystem::path>& candidates) {
  const std::filesystem::path path = files.checkpoint_path();
  if (!platform::stat_path(path)) return;
  auto store = KeyValueStore::open(path);
  // Each early return comes before the first erase, so a checkpoint is claimed either with all its
  // entries or not at all.
  if (!store) return;
  auto entries = follower_checkpoint_entries(*store, files);
  if (!entries) return;
  // The path and entries are only struck from the candidates. An entry that is not among them has
  // no effect and is not reported as missing.
  candidates.erase(path);
  for (const auto& p : *entries) candidates.erase(p);
}

StoreError model_failure(const KernelModelError& e) { return StoreError::open(e.message()); }

}  // namespace

Result<StoreFileListing, StoreError> list_store_files(const Metadata& md, const StoreFiles& files,
                                                      u128 tick_interval) {
  // One listing collects the results of all five passes, and the first pass to fail ends the work
  // and discards what was gathered.
  StoreFileListing listing;
  OSKEL_TRY(list_ingest_bufs(md, files, tick_interval, metadata_prefix::kStreamBuf, Schema::Stream,
                             listing.stream_bufs, listing));
  OSKEL_TRY(list_stable_spans(md, files, listing));
  OSKEL_TRY(list_ingest_bufs(md, files, tick_interval, metadata_prefix::kSeriesBuf, Schema::Series,
                             listing.series_bufs, listing));
  OSKEL_TRY(list_column_spans(md, files, listing));
  OSKEL_TRY(list_collections(md, files, listing));
  return listing;
}

Result<std::shared_ptr<Store>, StoreError> Store::open(const std::filesystem::path& path,
                                                       std::uint8_t mode,
                                                       const StoreParams& defaults) {
  // Every mode value other than kOpenClustered opens the store as standalone.
  const bool clustered = mode == kOpenClustered;
  auto files = StoreFiles::from_path(path);
  if (!files) return fail(StoreError(Kind::OpenFileSet, files.error().to_error()));
  // The lock is taken before the metadata is recovered or any file is moved, so both happen under
  // it.
  auto lock = StoreLock::acquire(files->metadata_path());
  if (!lock) return fail(StoreError(Kind::Lock, lock.error().to_error()));

  auto md = Metadata::recover(*files, defaults);
  if (!md) {
    // Recovery reports store errors already; keep the variant it chose.
    if (const StoreError* e = md.error().detail<StoreError>()) return fail(*e);
    return fail(StoreError(Kind::OpenMetadataStore, std::move(md).error()));
  }
  // The tick interval is read on its own because the buffer records cannot be turned into tick
  // ranges without it.
  auto tick_interval = StoreParams::read_const_tick_interval(*md);
  if (!tick_interval) return fail(metadata_failure(std::move(tick_interval).error()));
  // The remaining parameters and the follower time-outs are checked here too, so that a value of
  // the wrong width is this open's error rather than a stop inside the kernel.
  auto params = StoreParams::read_all(*md);
  if (!params) return fail(metadata_failure(std::move(params).error()));
  if (auto timeouts = StoreParams::read_replication_timeouts(*md); !timeouts) {
    return fail(metadata_failure(std::move(timeouts).error()));
  }

  if (!clustered) {
    // A standalone store leads its own replication group, made the first time it opens.
    if (auto group = md->read_cluster_state(random_v4_file_id()); !group) {
      return fail(StoreError(Kind::InitMetadataStore, std::move(group).error()));
    }
  }

  // Everything the scan finds starts out unclaimed, and the steps below strike out what is in use.
  // If the scan finds a, b and c, the records name a and d, and there is no checkpoint, then b and
  // c are moved aside and d is missing.
  auto candidates = files->scan();
  if (!candidates) return fail(StoreError(Kind::OpenFileSet, candidates.error().to_error()));

  auto listing = list_store_files(*md, *files, *tick_interval);
  if (!listing) return fail(std::move(listing).error());
  for (const auto& p : listing->listed) candidates->erase(p);
  claim_follower_checkpoint(*files, *candidates);

  // Unclaimed files are set aside, never deleted; a file that cannot be moved stays as it is.
  for (const auto& p : *candidates) (void)StoreFiles::move_to_junk(p);

  // A clustered store tolerates no missing file, whereas a standalone one stops only when a
  // collection is among them. The message counts every missing file: one collection and two spans
  // give 3.
  if ((clustered || listing->collection_missing) && !listing->missing.empty()) {
    return fail(StoreError::open("the stream is missing " +
                                 std::to_string(listing->missing.size()) + " files"));
  }

  auto stream = StreamModel::from_metadata(*tick_interval, std::move(listing->stream_bufs),
                                           std::move(listing->stable_spans));
  if (!stream) return fail(model_failure(stream.error()));
  auto series = SeriesModel::from_metadata(*tick_interval, std::move(listing->series_bufs),
                                           std::move(listing->column_spans));
  if (!series) return fail(model_failure(series.error()));
  auto docs = DocsModel::from_metadata(std::move(listing->collections));
  if (!docs) return fail(model_failure(docs.error()));

  auto last_series_buf = std::make_shared<LastSeriesBufCell>();
  // Remembers the last buffer of the last series tick, and leaves the cell empty when there is
  // none. This must be read before `series` is moved into the kernel model below.
  if (const auto* last = series->ticks().by_range().last();
      last != nullptr && !last->second.empty()) {
    last_series_buf->value.emplace(last->first, last->second.back());
  }

  KernelOptions options;
  // Copied rather than moved, because the same file set is moved into the store's resources
  // afterwards.
  options.files = *files;
  options.follower = clustered;
  // The kernel and the resources are given the same immutable parameters object, which is why the
  // kernel call passes it without a move.
  auto shared_params = std::make_shared<const StoreParams>(std::move(*params));
  auto kernel =
      Kernel::create(std::move(*md), shared_params, std::make_shared<LiveSet>(),
                     KernelModel{std::move(*stream), std::move(*series), std::move(*docs)},
                     std::move(listing->write_states), std::move(options));
  // The lock moves into the resources handed to the Store, so it outlives this function instead of
  // ending with it.
  auto resources = std::make_shared<StoreResources>(
      StoreResources{std::move(*lock), std::move(*files), std::move(shared_params),
                     random_v4_file_id(), std::move(last_series_buf)});
  return std::make_shared<Store>(std::move(kernel), std::move(resources));
}

}  // namespace oskel::bytes
