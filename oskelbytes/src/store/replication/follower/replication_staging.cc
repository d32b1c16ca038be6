/*
 * Keeps track of the files a follower stages on disk. A persistent checkpoint maps file ids to
 * local paths, and the staging destructor consults it to decide which files survive. An entry
 * counts only if its value is valid UTF-8, both in lookups and in cleanup. Destruction drops temp
 * files, aborts open blocks and then removes each final path whose id the checkpoint does not
 * hold.
 */
#include "oskel/bytes/store/replication/follower/replication_staging.h"

#include <string_view>

#include "oskel/bytes/persistent/key_value_store/reader.h"
#include "oskel/bytes/store/replication/follower/replication_follower_error.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/json/utf8.h"
#include "oskel/std/platform/fs.h"

namespace oskel::bytes {
namespace {

bool valid_text(std::span<const std::uint8_t> s) {
  return json::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

}  // namespace

Result<FollowerCheckpoint, ReplicationFollowerError> FollowerCheckpoint::open_or_create(
    std::filesystem::path path) {
  using K = ReplicationFollowerError::Kind;
  auto store = platform::stat_path(path) ? KeyValueStore::open(path) : KeyValueStore::create(path);
  if (!store) return fail(ReplicationFollowerError(K::OpenCheckpoint, std::move(store).error()));
  return FollowerCheckpoint{std::move(path), std::move(*store)};
}

// Opens a new read view for this one id, and a store that cannot be read looks the same as a
// missing entry. To look up several ids in one view, take reader() once and use the static
// overload.
std::optional<std::string> FollowerCheckpoint::lookup(const FileId& id) const {
  auto view = reader();
  if (!view) return std::nullopt;
  return lookup(*view, id);
}

std::optional<KeyValueReader> FollowerCheckpoint::reader() const {
  auto view = store.read();
  if (!view) return std::nullopt;
  return std::move(*view);
}

std::optional<std::string> FollowerCheckpoint::lookup(const KeyValueReader& reader,
                                                      const FileId& id) {
  auto value = reader.get(id.key());
  if (!value || !valid_text(*value)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(value->data()), value->size());
}

Result<void, ReplicationFollowerError> FollowerCheckpoint::record(
    const FileId& id, const std::filesystem::path& local) {
  if (auto r = store.put_display_and_commit(id.to_u128(), local); !r) {
    return fail(ReplicationFollowerError(ReplicationFollowerError::Kind::WriteCheckpoint,
                                         std::move(r).error()));
  }
  return {};
}

Result<void, ReplicationFollowerError> FollowerCheckpoint::record_all(
    std::span<const std::pair<FileId, std::filesystem::path>> entries) {
  // OSKEL_TRY leaves the lambda at the first failure, so full_complete and the commit metric are
  // reached only after every put and partial_complete have succeeded. One place below then wraps
  // any store error as WriteCheckpoint.
  auto write = [&]() -> Result<void> {
    auto txn = OSKEL_TRY(store.begin());
    for (const auto& [id, local] : entries) {
      OSKEL_TRY(txn.put(id.key(), std::string_view(local.native())));
    }
    OSKEL_TRY(txn.partial_complete());
    txn.full_complete();
    StoreMetrics::get().keyvalues_transaction_commit.add();
    return {};
  };
  // An empty batch opens no transaction and counts no commit.
  if (entries.empty()) return {};
  if (auto r = write(); !r) {
    return fail(ReplicationFollowerError(ReplicationFollowerError::Kind::WriteCheckpoint,
                                         std::move(r).error()));
  }
  return {};
}

// Closes before removing, since some platforms refuse to delete an open file. Failures of both are
// ignored, and the reset makes a second call do nothing.
void discard_temp_file(std::optional<StagingTempFile>& temp) {
  if (!temp) return;
  (void)temp->file.close();
  (void)platform::remove_file(temp->path);
  temp.reset();
}

// No checkpoint, a failed read, a missing entry and unreadable text all answer false, which makes
// the destructor remove the file. The recorded path is not compared with the staged one.
bool ReplicationStaging::checkpoint_keeps(const FileId& id) const {
  if (!checkpoint) return false;
  auto reader = checkpoint->store.read();
  if (!reader) return false;
  auto value = reader->get(id.key());
  return value && valid_text(*value);
}

ReplicationStaging::~ReplicationStaging() {
  pending_steps.clear();
  for (auto& b : ingest_bufs) {
    discard_temp_file(b.temp);
    b.direct.reset();
    if (b.block) {
      (void)b.block->abort();
      b.block.reset();
    }
    if (b.handle) {
      (void)b.handle->make_read_only();
      b.handle.reset();
    }
    if (!checkpoint_keeps(b.file_id)) (void)platform::remove_file(b.path);
  }
  for (auto* table : {&stable_spans, &index_sets, &column_spans}) {
    for (auto& f : *table) {
      discard_temp_file(f.temp);
      if (!checkpoint_keeps(f.file_id)) (void)platform::remove_file(f.path);
    }
  }
}

}  // namespace oskel::bytes
