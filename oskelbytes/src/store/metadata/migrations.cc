/*
 * Brings a store's metadata to the current record forms through a fixed list of steps run in
 * order. Conversion steps share one path: detect looks for old records, collect loads them, and
 * convert removes each one and stages its new form in a single batch. The other steps fill in the
 * largest buffer order, copy the metadata file before marking version 1, and clear newer records
 * where older ones are still present. Each step first checks whether it has work, so the list can
 * be run again on a store already migrated. Failures come back as a MigrationError that carries
 * the step's name.
 */
#include "oskel/bytes/store/metadata/migrations.h"

#include <set>
#include <vector>

#include "oskel/std/platform/fs.h"
#include "oskel/std/platform/io_error.h"

namespace oskel::bytes {

namespace {

namespace p = metadata_prefix;

// Each name serves both as the step's entry in the table at the end and as the label in its
// errors, so the two agree.
constexpr std::string_view kStableSpanPhysicalRange = "stable_span_physical_range";
constexpr std::string_view kIngestBufOrder = "ingest_buf_order_modification_date";
constexpr std::string_view kInitialSequence = "initial_sequence_number";
constexpr std::string_view kBackup = "backup";
constexpr std::string_view kCleanV1 = "clean_v1_meta";
constexpr std::string_view kStreamBufWriteHead = "stream_buf_write_head";
constexpr std::string_view kSeriesBufWriteHead = "series_buf_write_head";
constexpr std::string_view kStreamBufRecoverMin = "stream_buf_sequence_recover_min";
constexpr std::string_view kSeriesBufRecoverMin = "series_buf_sequence_recover_min";
constexpr std::string_view kStreamSpanRecoverMax = "stream_span_sequence_recover_max";

// Used when a batch cannot be begun or committed, and when the store's own path cannot be had;
// file system failures go through io_failed below.
Error update_failed(std::string_view name, Error e) {
  return MigrationError(MigrationError::Kind::MetadataUpdateFailed, name, std::move(e)).to_error();
}
Error io_failed(std::string_view name, Error e) {
  return MigrationError(MigrationError::Kind::IO, name, std::move(e)).to_error();
}
Error corrupt(std::string_view name, Error e) {
  return MigrationError(MigrationError::Kind::CorruptValue, name, std::move(e)).to_error();
}

// Every value a scan reaches is decoded, whatever the length of its key; a value that does not
// decode is an error naming the key (the open checked every value already, so this is a second
// line of defence, not a path a valid store takes).
template <class T, class D>
Result<T> decode_in(std::string_view step, const StoreKey& key, const Bytes& value, D&& decode) {
  auto r = decode_stored<T>(key.as_bytes(), value, std::forward<D>(decode));
  if (!r) return fail(corrupt(step, std::move(r).error()));
  return std::move(*r);
}

// Whether the prefix holds an entry with a 24-byte key, decoding every value up to it.
template <class T, class D>
Result<bool> detect(const Metadata& md, std::string_view step, std::string_view prefix, D decode) {
  // Stops at the first key of the right length, so values after it are not decoded here; collect
  // decodes them once the step goes ahead.
  for (const auto& [key, value] : md.scan_prefix(prefix)) {
    OSKEL_TRY(decode_in<T>(step, key, value, decode));
    // Keys of another length do not count as records. A prefix that holds nothing else gives
    // false, after all its values have been decoded.
    if (key.size() == 24) return true;
  }
  return false;
}

// Every (id, record) of a 24-byte key under the prefix, in key order; every value is decoded.
template <class T, class D>
Result<std::vector<std::pair<FileId, T>>> collect(const Metadata& md, std::string_view step,
                                                  std::string_view prefix, D decode) {
  std::vector<std::pair<FileId, T>> out;
  for (const auto& [key, value] : md.scan_prefix(prefix)) {
    T record = OSKEL_TRY(decode_in<T>(step, key, value, decode));
    // A key of another length is skipped only after its value has decoded, and its entry stays in
    // the store untouched.
    if (auto id = MetadataKey::file_id(key)) out.emplace_back(*id, std::move(record));
  }
  return out;
}

Result<MetadataBatch> begin(Metadata& md, std::string_view step) {
  auto b = md.begin_batch();
  if (!b) return fail(update_failed(step, std::move(b).error()));
  return std::move(*b);
}

// Takes the batch by value and consumes it, so the caller has nothing left to stage into or commit
// again.
Result<void> commit(MetadataBatch batch, std::string_view step) {
  if (auto r = std::move(batch).commit(); !r)
    return fail(update_failed(step, std::move(r).error()));
  return {};
}

// A conversion step: every 24-byte key under `old_prefix` is removed and its record restaged
// under `new_prefix` in the new form, in one batch.
template <class Old, class New, class D, class C, class S>
Result<void> convert(Metadata& md, std::string_view step, std::string_view old_prefix,
                     std::string_view new_prefix, D decode, C build, S stage) {
  // With no old record the step ends before a batch is begun, so nothing is written. A finished
  // step has removed the keys looked for here, which makes a second run end at this line.
  if (!OSKEL_TRY(detect<Old>(md, step, old_prefix, decode))) return {};
  // The records are copied out in full before the batch begins, so no scan is under way while
  // changes are staged.
  auto records = OSKEL_TRY(collect<Old>(md, step, old_prefix, decode));
  auto batch = OSKEL_TRY(begin(md, step));
  for (const auto& [id, old] : records) {
    // The key is rebuilt from prefix and id, which gives the scanned key back because collect
    // keeps 24-byte keys alone. The id does not change, just the prefix in front of it.
    batch.remove(MetadataKey::record(old_prefix, id));
    New record = OSKEL_TRY(build(id, old));
    stage(batch, MetadataKey::record(new_prefix, id), record);
  }
  return commit(std::move(batch), step);
}

// Binds the flag into a decoder that takes the bytes alone, the shape detect and collect call. It
// is captured by value, as the lambda outlives this call.
auto decode_buf001(bool with_write_head) {
  return [with_write_head](std::span<const std::uint8_t> b) {
    return StreamBufMetadata001::decode(b, with_write_head);
  };
}

void stage_buf(MetadataBatch& b, const StoreKey& key, const StreamBufMetadata& r) {
  b.put_buf_record(key, r);
}
void stage_span(MetadataBatch& b, const StoreKey& key, const StreamSpanMetadata& r) {
  b.put_stable_span(key, r);
}

// The unused id is there because convert calls each builder with the id and the old record.
Result<StreamBufMetadata> buf_from_001(const FileId&, const StreamBufMetadata001& old) {
  StreamBufMetadata r;
  r.tick_start = old.tick_start;
  r.file_name = old.file_name;
  r.last_modified_since_epoch = old.last_modified_since_epoch;
  r.order_within_tick = old.order_within_tick;
  return r;  // write_head and sequence_recover_min absent, whatever the old record held
}

// The prefix and the flag must belong together: true for the prefixes of records that store a
// write_head, false for the others.
Result<void> convert_buf001(Metadata& md, std::string_view step, std::string_view old_prefix,
                            std::string_view new_prefix, bool with_write_head) {
  return convert<StreamBufMetadata001, StreamBufMetadata>(
      md, step, old_prefix, new_prefix, decode_buf001(with_write_head), buf_from_001, stage_buf);
}

}  // namespace

// The old record has one range and no file size. The range is used for both new ranges, and the
// size is read from the file on disk, so each span's file must be reachable or the step fails.
Result<void> migrate_stable_span_physical_range(Metadata& md, const StoreFiles& files) {
  const std::string_view step = kStableSpanPhysicalRange;
  return convert<StableSpanMetadata001, StreamSpanMetadata>(
      md, step, p::kStableSpan001, p::kStreamSpan,
      [](std::span<const std::uint8_t> b) { return StableSpanMetadata001::decode(b); },
      [&](const FileId&, const StableSpanMetadata001& old) -> Result<StreamSpanMetadata> {
        const std::filesystem::path path = files.join(old.file_name);
        auto stat = platform::stat_path(path);
        // The batch is dropped uncommitted: nothing of the step is applied.
        if (!stat)
          return fail(io_failed(step, IoErrorPath(path, std::move(stat).error()).to_error()));
        StreamSpanMetadata r;
        // An old range of 100 to 250 becomes 100 to 250 both logically and physically.
        r.logical_range_start = r.physical_range_start = old.range_start_inc;
        r.logical_range_end = r.physical_range_end = old.range_end_excl;
        r.file_name = old.file_name;
        r.index_set = old.index_set;
        r.file_size = stat->size;
        return r;
      },
      stage_span);
}

// The old form holds just tick_start and the file name, so the other fields keep what a new
// StreamBufMetadata starts with.
Result<void> migrate_ingest_buf_order_modification_date(Metadata& md, const StoreFiles&) {
  return convert<IngestBufMetadata001, StreamBufMetadata>(
      md, kIngestBufOrder, p::kIngestBuf001, p::kStreamBuf,
      [](std::span<const std::uint8_t> b) { return IngestBufMetadata001::decode(b); },
      [](const FileId&, const IngestBufMetadata001& old) -> Result<StreamBufMetadata> {
        StreamBufMetadata r;
        r.tick_start = old.tick_start;
        r.file_name = old.file_name;
        return r;
      },
      stage_buf);
}

Result<void> migrate_initial_sequence_number(Metadata& md, const StoreFiles&) {
  const std::string_view step = kInitialSequence;
  // A nonzero value means the number has been set already, and it is not recomputed even if a
  // buffer holds a larger one.
  if (md.read_max_buf_ordering() != 0) return {};
  std::uint64_t largest = 0;
  auto decode = [](std::span<const std::uint8_t> b) { return StreamBufMetadata::decode(b); };
  for (const auto& [key, value] : md.scan_prefix(p::kStreamBuf)) {
    const StreamBufMetadata r = OSKEL_TRY(decode_in<StreamBufMetadata>(step, key, value, decode));
    // Values under keys of another length are decoded but do not count towards the maximum. Orders
    // of 3, 9 and 4 give 9; with no buffers the result stays 0.
    if (key.size() == 24 && r.order_within_tick > largest) largest = r.order_within_tick;
  }
  // A store opened read-only cannot write the value, and 0 is what reading it answers already.
  if (largest == 0 && md.read_only()) return {};
  // A writable store gets the value written even when it is 0. A read-only store reaches this
  // point just when some buffer has a nonzero order.
  auto batch = OSKEL_TRY(begin(md, step));
  batch.put_store_max_buf_ordering(largest);
  return commit(std::move(batch), step);
}

Result<void> migrate_backup(Metadata& md, const StoreFiles& files) {
  const std::string_view step = kBackup;
  // A nonzero version means an earlier run got through the commit below, so the backup is not
  // taken again. A missing version is treated like 0.
  if (auto v = md.read_version(); v && *v != 0) return {};
  auto current = md.store_path();
  if (!current) return fail(update_failed(step, std::move(current).error()));
  const std::filesystem::path backup = files.metadata_backup_path(0);
  // A backup can be left over from a run that stopped after the copy but before the version was
  // committed. It is removed and made afresh, so that it matches the file as it is now.
  if (platform::exists(backup)) {
    if (auto r = platform::remove_file(backup); !r)
      return fail(io_failed(step, IoErrorPath(backup, std::move(r).error()).to_error()));
  }
  if (auto r = platform::copy_file(*current, backup, true); !r)
    return fail(io_failed(step, IoErrorPath(backup, std::move(r).error()).to_error()));
  auto batch = OSKEL_TRY(begin(md, step));
  // The version is written after the copy has succeeded. In the other order, a failed copy would
  // leave a store marked 1 without a backup, and later runs would return at the version check.
  batch.put_version(1);
  return commit(std::move(batch), step);
}

// Where stream buffer or span records of the 001 form exist, removes the newer stream records and
// the index sets that no 001 span names. The 001 records stay, for the later steps to convert.
// Series buffers are neither looked for nor removed.
Result<void> migrate_clean_v1_meta(Metadata& md, const StoreFiles&) {
  const std::string_view step = kCleanV1;
  auto span001 = [](std::span<const std::uint8_t> b) { return StreamSpanMetadata001::decode(b); };
  bool found =
      OSKEL_TRY(detect<StreamBufMetadata001>(md, step, p::kStreamBuf001, decode_buf001(false)));
  // Either kind of old record is enough, so the spans are searched just when no buffer was found.
  if (!found)
    found = OSKEL_TRY(detect<StreamSpanMetadata001>(md, step, p::kStreamSpan001, span001));
  if (!found) return {};
  auto bufs = OSKEL_TRY(collect<StreamBufMetadata>(
      md, step, p::kStreamBuf, [](auto b) { return StreamBufMetadata::decode(b); }));
  auto spans = OSKEL_TRY(collect<StreamSpanMetadata>(
      md, step, p::kStreamSpan, [](auto b) { return StreamSpanMetadata::decode(b); }));
  auto index_sets = OSKEL_TRY(collect<std::string>(
      md, step, p::kIndexSet, [](auto b) { return decode_metadata_string(b); }));
  // Begins with the id of each index set and then strikes out those a 001 span refers to. With
  // sets A, B and C and one span naming B, A and C are left and removed. References from newer
  // spans do not count, as those spans go in the same batch.
  std::set<FileId> orphans;
  for (const auto& [id, name] : index_sets) orphans.insert(id);
  for (const auto& [id, old] :
       OSKEL_TRY(collect<StreamSpanMetadata001>(md, step, p::kStreamSpan001, span001)))
    if (old.index_set) orphans.erase(*old.index_set);
  // All the reading is done by now, so a value that does not decode ends the step before anything
  // is staged.
  auto batch = OSKEL_TRY(begin(md, step));
  for (const auto& [id, r] : bufs) batch.remove(MetadataKey::record(p::kStreamBuf, id));
  for (const auto& [id, r] : spans) batch.remove(MetadataKey::record(p::kStreamSpan, id));
  for (const auto& id : orphans) batch.remove(MetadataKey::record(p::kIndexSet, id));
  return commit(std::move(batch), step);
}

Result<void> migrate_stream_buf_write_head(Metadata& md, const StoreFiles&) {
  return convert_buf001(md, kStreamBufWriteHead, p::kStreamBuf001, p::kStreamBuf, false);
}
Result<void> migrate_series_buf_write_head(Metadata& md, const StoreFiles&) {
  return convert_buf001(md, kSeriesBufWriteHead, p::kSeriesBuf001, p::kSeriesBuf, false);
}
Result<void> migrate_stream_buf_sequence_recover_min(Metadata& md, const StoreFiles&) {
  // These records do hold a write_head, so it has to be decoded, yet buf_from_001 does not carry
  // it over.
  return convert_buf001(md, kStreamBufRecoverMin, p::kStreamBuf001WriteHead, p::kStreamBuf, true);
}
Result<void> migrate_series_buf_sequence_recover_min(Metadata& md, const StoreFiles&) {
  return convert_buf001(md, kSeriesBufRecoverMin, p::kSeriesBuf001WriteHead, p::kSeriesBuf, true);
}

Result<void> migrate_stream_span_sequence_recover_max(Metadata& md, const StoreFiles&) {
  return convert<StreamSpanMetadata001, StreamSpanMetadata>(
      md, kStreamSpanRecoverMax, p::kStreamSpan001, p::kStreamSpan,
      [](std::span<const std::uint8_t> b) { return StreamSpanMetadata001::decode(b); },
      [](const FileId&, const StreamSpanMetadata001& old) -> Result<StreamSpanMetadata> {
        // Copies each field of the old form; sequence_recover_max has no source there and is left
        // unset.
        StreamSpanMetadata r;
        r.logical_range_start = old.logical_range_start;
        r.logical_range_end = old.logical_range_end;
        r.physical_range_start = old.physical_range_start;
        r.physical_range_end = old.physical_range_end;
        r.file_name = old.file_name;
        r.index_set = old.index_set;
        r.file_size = old.file_size;
        r.physical_count = old.physical_count;
        return r;
      },
      stage_span);
}

// The order matters. The cleaning step must come before the stream conversions: those use up the
// 001 records it looks for, and it would delete the new records they write. The backup comes
// before the cleaning, so the copy is made while the records to be removed are still there. The
// array is static, so the returned span stays valid after the call.
std::span<const MetadataMigration> metadata_migrations() {
  static constexpr MetadataMigration kSteps[] = {
      {kStableSpanPhysicalRange, migrate_stable_span_physical_range},
      {kIngestBufOrder, migrate_ingest_buf_order_modification_date},
      {kInitialSequence, migrate_initial_sequence_number},
      {kBackup, migrate_backup},
      {kCleanV1, migrate_clean_v1_meta},
      {kStreamBufWriteHead, migrate_stream_buf_write_head},
      {kSeriesBufWriteHead, migrate_series_buf_write_head},
      {kStreamBufRecoverMin, migrate_stream_buf_sequence_recover_min},
      {kSeriesBufRecoverMin, migrate_series_buf_sequence_recover_min},
      {kStreamSpanRecoverMax, migrate_stream_span_sequence_recover_max},
  };
  return kSteps;
}

// Stops at the first step that fails and returns its error. Steps before it have committed their
// own batches and are not undone; the next run passes over them by their own checks and takes up
// the failed step again.
Result<void> run_metadata_migrations(Metadata& md, const StoreFiles& files) {
  for (const auto& m : metadata_migrations()) OSKEL_TRY(m.run(md, files));
  return {};
}

}  // namespace oskel::bytes
