#include "oskel/tl/command/merge_command.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "oskel/bytes/store/metadata/metadata_records.h"
#include "oskel/bytes/store/metadata/store_params.h"
#include "oskel/std/platform/file.h"
#include "oskel/std/platform/fs.h"
#include "oskel/std/platform/os_error.h"
#include "oskel/tl/data/store_parts.h"
#include "oskel/tl/operation/store_location.h"

namespace oskel::tl {

namespace {

namespace prefix = bytes::metadata_prefix;
using bytes::StoreKey;

inline constexpr ErrorDomain kMergeDomain{"merge", ErrorCategory::kInvalidInput};

// What keeps two stores from merging; the paths are shown as text.
class MergeError : public TableError<MergeError> {
 public:
  enum class Kind : int { CorruptedValue, SourceChanged, TargetTaken };
  static constexpr const ErrorDomain& kDomain = kMergeDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"CorruptedValue", "corrupted metadata value", {}, ErrorDebugForm::kCause},
      {"SourceChanged",
       "the source has records the destination did not receive, such as the one naming {path}",
       {"path"}},
      {"TargetTaken", "the destination already holds a file named {path}", {"path"}},
  };
  static Error corrupted_value(Error cause) {
    return MergeError(Kind::CorruptedValue, {}, std::move(cause)).to_error();
  }
  static Error with_path(Kind kind, const std::filesystem::path& path) {
    return MergeError(kind, {ErrorText{lossy_path_text(path)}}).to_error();
  }

 private:
  friend TableError;
  using TableError::TableError;
};

UtilityError corrupted_value(Error cause) {
  return command_failed("reading source metadata", MergeError::corrupted_value(std::move(cause)));
}

// The store's time range over the files of its event stream: from the smallest start to the
// largest end of its ingest buffers' ticks and its spans' logical ranges; none without files.
std::optional<std::pair<u128, u128>> stream_time_range(const bytes::StoreFileListing& listing) {
  std::optional<std::pair<u128, u128>> range;
  auto add = [&](u128 start, u128 end) {
    if (!range) {
      range.emplace(start, end);
      return;
    }
    range->first = std::min(range->first, start);
    range->second = std::max(range->second, end);
  };
  for (const bytes::IngestBufModel& b : listing.stream_bufs)
    add(b.tick_range.start, b.tick_range.end());
  for (const bytes::StableSpanModel& s : listing.stable_spans)
    add(s.logical_range.start, s.logical_range.end);
  return range;
}

// One record to move: its key, its new value and the file it names.
struct MovedRecord {
  StoreKey key;
  bytes::Bytes value;
  std::filesystem::path file;  // the source path of the file it names
};

struct Plan {
  std::vector<MovedRecord> records;
  // Source path -> target path, in ascending order of the source paths.
  std::map<std::filesystem::path, std::filesystem::path> moves;
};

}  // namespace

std::string rebase_file_name(std::string_view name, std::size_t source_stem_len,
                             std::string_view destination_stem) {
  return std::string(destination_stem) +
         std::string(name.substr(std::min(source_stem_len, name.size())));
}

bool time_ranges_overlap(const std::pair<u128, u128>& a, const std::pair<u128, u128>& b) {
  return b.first < a.second && a.first < b.second;
}

// Whether an earlier run of this same merge committed its batch and was cut off before it
// retired the source: the destination holds one of the records the merge would write. Record
// ids are random 128-bit values, so no other store's records can be there.
bool committed_before(const Plan& plan, const bytes::Metadata& destination) {
  return std::ranges::any_of(plan.records, [&](const MovedRecord& r) {
    return destination.get_committed(r.key) != nullptr;
  });
}

Result<void, UtilityError> merge_command(std::string source, std::string path) {
  const std::filesystem::path source_lock = dot_relative(OSKEL_TRY(resolve_lockfile(source)));
  auto src = open_store_parts(source_lock);
  if (!src) return fail(UtilityError::store_open(src.error(), source_lock));
  const std::filesystem::path dest_lock = dot_relative(OSKEL_TRY(resolve_lockfile(path)));
  auto dst = open_store_parts(dest_lock);
  if (!dst) return fail(UtilityError::store_open(dst.error(), dest_lock));

  auto src_interval = bytes::StoreParams::read_const_tick_interval(src->metadata);
  if (!src_interval) return fail(UtilityError::store_open(src_interval.error(), source_lock));
  auto dst_interval = bytes::StoreParams::read_const_tick_interval(dst->metadata);
  if (!dst_interval) return fail(UtilityError::store_open(dst_interval.error(), dest_lock));
  if (*src_interval != *dst_interval) return fail(UtilityError::stores_incompatible());
  const bytes::StoreFiles& from = src->set.files;
  const bytes::StoreFiles& to = dst->set.files;
  const std::string stem_dot = from.prefix();
  Plan plan;
  // Every name is checked before anything is written: a refused merge leaves both stores as
  // they were.
  auto plan_file = [&](const std::string& name) -> Result<std::string, UtilityError> {
    if (name.size() <= stem_dot.size() || name.compare(0, stem_dot.size(), stem_dot) != 0 ||
        name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
      return fail(UtilityError::invalid_path(from.join(name)));
    }
    const std::string rebased = rebase_file_name(name, from.stem.size(), to.stem);
    plan.moves.emplace(from.join(name), to.join(rebased));
    return rebased;
  };

  const auto& values = src->metadata.values();
  for (const auto& [key, value] : StoreKey::prefix_range(prefix::kStreamBuf).within(values)) {
    auto record = bytes::StreamBufMetadata::decode(value);
    if (!record) return fail(corrupted_value(std::move(record).error()));
    if (key.as_bytes().size() != 24) continue;
    const std::filesystem::path file = from.join(record->file_name);
    record->file_name = OSKEL_TRY(plan_file(record->file_name));
    plan.records.push_back({key, record->encode(), file});
  }
  for (const auto& [key, value] : StoreKey::prefix_range(prefix::kStreamSpan).within(values)) {
    auto record = bytes::StreamSpanMetadata::decode(value);
    if (!record) return fail(corrupted_value(std::move(record).error()));
    if (key.as_bytes().size() != 24) continue;
    const std::filesystem::path file = from.join(record->file_name);
    record->file_name = OSKEL_TRY(plan_file(record->file_name));
    plan.records.push_back({key, record->encode(), file});
  }
  for (const auto& [key, value] : StoreKey::prefix_range(prefix::kIndexSet).within(values)) {
    auto name = bytes::decode_metadata_string(value);
    if (!name) return fail(corrupted_value(std::move(name).error()));
    if (key.as_bytes().size() != 24) continue;
    const std::filesystem::path file = from.join(*name);
    plan.records.push_back(
        {key, bytes::encode_metadata_string(OSKEL_TRY(plan_file(*name))), file});
  }

  // A merge cut off after its commit (killed, or a rename, sync or delete that failed) is taken
  // up again where it stopped: its records are in the destination, so the time ranges overlap by
  // construction and are not compared; the files still in the source are moved and the source is
  // retired. Anything else is a new merge, checked in full before anything is written.
  const bool resuming = committed_before(plan, dst->metadata);
  if (!resuming) {
    const auto src_range = stream_time_range(src->listing);
    const auto dst_range = stream_time_range(dst->listing);
    if (src_range && dst_range && time_ranges_overlap(*src_range, *dst_range)) {
      return fail(UtilityError::stores_overlap());
    }
  }
  // The files the destination names (by a record it holds) or is to name.
  std::set<std::filesystem::path> claimed;
  for (const MovedRecord& r : plan.records) {
    if (!resuming || dst->metadata.get_committed(r.key) != nullptr) claimed.insert(r.file);
  }
  // Which files are still to move. A new merge needs every source file there and every target
  // free. A resumed one finds some moved already (the source gone, the target there), and files
  // the destination has dropped since (its record and the file both gone); a file of a record
  // the destination never received, still in the source, means the source has changed since.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> pending;
  for (const auto& [source_path, target] : plan.moves) {
    const bool target_taken = platform::exists(target);
    auto present = platform::stat_path(source_path);
    if (!claimed.contains(source_path)) {
      if (!present) continue;
      return fail(
          command_failed("resuming an interrupted merge",
                         MergeError::with_path(MergeError::Kind::SourceChanged, source_path)));
    }
    if (!present) {
      if (resuming && target_taken) continue;
      return fail(UtilityError::io(std::move(present).error()));
    }
    if (target_taken) {
      return fail(UtilityError::io(MergeError::with_path(MergeError::Kind::TargetTaken, target)));
    }
    pending.emplace_back(source_path, target);
  }

  // A rename cannot cross file systems: find out before the destination's metadata names files
  // that could then never be moved.
  if (!pending.empty() && !platform::same_file(from.directory, to.directory)) {
    const std::filesystem::path probe = from.tmp_path();
    const std::filesystem::path probe_target = to.tmp_path();
    auto created = platform::File::open(probe, platform::OpenMode::kCreateNew);
    if (!created) return fail(UtilityError::io(std::move(created).error()));
    (void)created->close();
    auto moved = platform::rename_no_replace(probe, probe_target);
    (void)platform::remove_file(moved ? probe_target : probe);
    if (!moved) return fail(UtilityError::io(std::move(moved).error()));
  }

  if (!resuming) {
    auto batch = dst->metadata.begin_batch();
    if (!batch) return fail(command_failed("preparing the destination store", batch.error()));
    for (MovedRecord& r : plan.records) batch->put(std::move(r.key), std::move(r.value));
    if (auto done = std::move(*batch).commit(); !done) {
      return fail(command_failed("commit destination metadata changes", done.error()));
    }
  }

  // From here on every step can be cut off; running the merge again takes it up (see above).
  for (const auto& [source_path, target] : pending) {
    // Never over a file the destination holds: the check above ran before the commit, and a
    // file that appeared since stays.
    if (auto renamed = platform::rename_no_replace(source_path, target); !renamed) {
      return fail(UtilityError::io(std::move(renamed).error()));
    }
  }
  // The moves are durable before the source is retired: until then its lock file is what lets
  // the merge be run again.
  if (!plan.moves.empty()) {
    for (const std::filesystem::path& dir : {to.directory, from.directory}) {
      if (auto synced = platform::sync_directory(dir.empty() ? "." : dir); !synced)
        return fail(UtilityError::io(std::move(synced).error()));
    }
  }

  { StoreParts closed = std::move(*src); }
  if (auto removed = platform::remove_file(source_lock); !removed) {
    return fail(UtilityError::io(std::move(removed).error()));
  }
  if (auto synced = platform::sync_directory(from.directory.empty() ? "." : from.directory);
      !synced)
    return fail(UtilityError::io(std::move(synced).error()));
  return {};
}

}  // namespace oskel::tl
