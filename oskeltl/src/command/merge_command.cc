#include "oskel/tl/command/merge_command.h"

#include <algorithm>
#include <cerrno>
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

UtilityError corrupted_value(Error cause) {
  return command_failed("reading source metadata",
                        Error(kMergeDomain, 0, "corrupted metadata value", std::move(cause)));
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
};

struct Plan {
  std::vector<MovedRecord> records;
  // Source path -> target path, in ascending order of the source paths.
  std::map<std::filesystem::path, std::filesystem::path> moves;
};

Error merge_error(int code, std::string text) { return Error(kMergeDomain, code, std::move(text)); }

}  // namespace

std::string rebase_file_name(std::string_view name, std::size_t source_stem_len,
                             std::string_view destination_stem) {
  return std::string(destination_stem) +
         std::string(name.substr(std::min(source_stem_len, name.size())));
}

bool time_ranges_overlap(const std::pair<u128, u128>& a, const std::pair<u128, u128>& b) {
  return b.first < a.second && a.first < b.second;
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
  const auto src_range = stream_time_range(src->listing);
  const auto dst_range = stream_time_range(dst->listing);
  if (src_range && dst_range && time_ranges_overlap(*src_range, *dst_range)) {
    return fail(UtilityError::stores_overlap());
  }

  const bytes::StoreFiles& from = src->set.files;
  const bytes::StoreFiles& to = dst->set.files;
  const std::string stem_dot = from.prefix();
  Plan plan;
  // Every name is checked and every target is free before anything is written: a refused merge
  // leaves both stores as they were.
  auto plan_file = [&](const std::string& name) -> Result<std::string, UtilityError> {
    if (name.size() <= stem_dot.size() || name.compare(0, stem_dot.size(), stem_dot) != 0 ||
        name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
      return fail(UtilityError::invalid_path(from.join(name)));
    }
    const std::string rebased = rebase_file_name(name, from.stem.size(), to.stem);
    const std::filesystem::path source_path = from.join(name);
    if (!plan.moves.contains(source_path)) {
      auto present = platform::stat_path(source_path);
      if (!present) return fail(UtilityError::io(std::move(present).error()));
      const std::filesystem::path target = to.join(rebased);
      if (platform::exists(target)) {
        return fail(UtilityError::io(merge_error(
            EEXIST, "the destination already holds a file named " + lossy_path_text(target))));
      }
      plan.moves.emplace(source_path, target);
    }
    return rebased;
  };

  const auto& values = src->metadata.values();
  for (const auto& [key, value] : StoreKey::prefix_range(prefix::kStreamBuf).within(values)) {
    auto record = bytes::StreamBufMetadata::decode(value);
    if (!record) return fail(corrupted_value(std::move(record).error()));
    if (key.as_bytes().size() != 24) continue;
    record->file_name = OSKEL_TRY(plan_file(record->file_name));
    plan.records.push_back({key, record->encode()});
  }
  for (const auto& [key, value] : StoreKey::prefix_range(prefix::kStreamSpan).within(values)) {
    auto record = bytes::StreamSpanMetadata::decode(value);
    if (!record) return fail(corrupted_value(std::move(record).error()));
    if (key.as_bytes().size() != 24) continue;
    record->file_name = OSKEL_TRY(plan_file(record->file_name));
    plan.records.push_back({key, record->encode()});
  }
  for (const auto& [key, value] : StoreKey::prefix_range(prefix::kIndexSet).within(values)) {
    auto name = bytes::decode_metadata_string(value);
    if (!name) return fail(corrupted_value(std::move(name).error()));
    if (key.as_bytes().size() != 24) continue;
    plan.records.push_back({key, bytes::encode_metadata_string(OSKEL_TRY(plan_file(*name)))});
  }

  // A rename cannot cross file systems: find out before the destination's metadata names files
  // that could then never be moved.
  if (!plan.moves.empty() && !platform::same_file(from.directory, to.directory)) {
    const std::filesystem::path probe = from.tmp_path();
    const std::filesystem::path probe_target = to.tmp_path();
    auto created = platform::File::open(probe, platform::OpenMode::kCreateNew);
    if (!created) return fail(UtilityError::io(std::move(created).error()));
    (void)created->close();
    auto moved = platform::rename_no_replace(probe, probe_target);
    (void)platform::remove_file(moved ? probe_target : probe);
    if (!moved) return fail(UtilityError::io(std::move(moved).error()));
  }

  auto batch = dst->metadata.begin_batch();
  if (!batch) return fail(command_failed("preparing the destination store", batch.error()));
  for (MovedRecord& r : plan.records) batch->put(std::move(r.key), std::move(r.value));
  if (auto committed = std::move(*batch).commit(); !committed) {
    return fail(command_failed("commit destination metadata changes", committed.error()));
  }

  for (const auto& [source_path, target] : plan.moves) {
    // Never over a file the destination holds: the check above ran before the commit, and a
    // file that appeared since stays.
    if (auto renamed = platform::rename_no_replace(source_path, target); !renamed) {
      return fail(UtilityError::io(std::move(renamed).error()));
    }
  }
  if (!plan.moves.empty()) {
    (void)platform::sync_directory(to.directory);
    (void)platform::sync_directory(from.directory);
  }

  { StoreParts closed = std::move(*src); }
  if (auto removed = platform::remove_file(source_lock); !removed) {
    return fail(UtilityError::io(std::move(removed).error()));
  }
  (void)platform::sync_directory(from.directory);
  return {};
}

}  // namespace oskel::tl
