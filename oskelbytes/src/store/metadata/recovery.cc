#include <cerrno>
#include <set>

#include "oskel/bytes/store/metadata/metadata.h"
#include "oskel/bytes/store/metadata/migrations.h"
#include "oskel/bytes/store/metadata/store_params.h"
#include "oskel/bytes/store/open/store_open.h"
#include "oskel/bytes/store/replication/follower/follower_checkpoint_entries.h"
#include "oskel/bytes/store/store_error.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/runtime/diagnostics.h"
#include "oskel/std/platform/fs.h"
#include "oskel/std/platform/os_error.h"

namespace oskel::bytes {

namespace {
Error store_error(StoreError::Kind kind, Error source) {
  return StoreError(kind, std::move(source)).to_error();
}

// The data files of the store that a lost metadata would have named: every store file but
// temporary files (a creation cut short leaves one) and the follower checkpoint (which only
// keeps fetched files for reuse).
Result<std::vector<std::filesystem::path>> orphaned_data_files(const StoreFiles& files) {
  auto found = files.scan();
  if (!found) return fail(found.error().to_error());
  std::vector<std::filesystem::path> out;
  for (const auto& p : *found) {
    const std::string ext = p.extension().native();
    if (ext == ".tmp" || ext == ".checkpoint") continue;
    out.push_back(p);
  }
  return out;
}

Error missing_generation(const StoreFiles& files, const std::vector<std::filesystem::path>& data) {
  constexpr std::size_t kNamed = 8;
  std::string names;
  for (std::size_t i = 0; i < data.size() && i < kNamed; ++i) {
    if (i != 0) names += ", ";
    names += data[i].filename().string();
  }
  if (data.size() > kNamed) names += ", …";
  return MetadataRecoveryError::missing_generation(files.path_for("N.metadata"), data.size(),
                                                   std::move(names))
      .to_error();
}
bool no_room(const Error& e) {
  return platform::is_os_error(e, ENOSPC) || platform::is_os_error(e, EDQUOT);
}

// Deletes what a follower can fetch again to make room on its disk: the files its replication
// checkpoint keeps for reuse in a later exchange, and the checkpoint itself (the follower then
// plans its next full sync without them). A file the metadata lists is part of the store and
// stays, whatever the checkpoint says. Answers how many files were deleted; nothing is deleted
// when the checkpoint or the metadata's file records cannot be read.
std::size_t drop_refetchable_files(const Metadata& md, const StoreFiles& files) {
  const std::filesystem::path path = files.checkpoint_path();
  if (!platform::stat_path(path)) return 0;
  std::vector<std::filesystem::path> held;
  {
    auto checkpoint = KeyValueStore::open(path);
    if (!checkpoint) return 0;
    auto entries = follower_checkpoint_entries(*checkpoint, files);
    if (!entries) return 0;
    held = std::move(*entries);
  }
  auto interval = StoreParams::read_const_tick_interval(md);
  if (!interval) return 0;
  auto listing = list_store_files(md, files, *interval);
  if (!listing) return 0;
  const std::set<std::filesystem::path> listed(listing->listed.begin(), listing->listed.end());
  std::size_t dropped = 0;
  // The checkpoint goes first: a crash in between leaves files that no one claims, which the
  // open sets aside, never a checkpoint that names files that are gone.
  if (!platform::remove_file(path)) return 0;
  ++dropped;
  for (const auto& p : held) {
    if (listed.contains(p) || !files.is_store_file(p)) continue;
    if (platform::remove_file(p)) ++dropped;
  }
  (void)platform::sync_directory(files.directory.empty() ? std::filesystem::path(".")
                                                         : files.directory);
  return dropped;
}

// One of recovery's checkpoints. Without room on the disk for the next generation, the open
// first drops what the follower can fetch again and tries once more from the generation as it
// was; with still no room, the metadata is left answering reads and refusing every write: the
// store opens read-only rather than not at all, since its state is intact. Both are reported.
Result<void> checkpoint_or_make_room(Metadata& md, const StoreFiles& files,
                                     const Metadata::PathSource& paths) {
  using K = StoreError::Kind;
  if (md.read_only()) return {};
  auto live = md.store_path();
  if (!live) return fail(store_error(K::CheckpointMetadataStore, std::move(live).error()));
  auto done = md.checkpoint();
  if (done) return {};
  if (!no_room(done.error()))
    return fail(store_error(K::CheckpointMetadataStore, std::move(done).error()));
  const std::filesystem::path store = files.metadata_path();
  if (const std::size_t dropped = drop_refetchable_files(md, files); dropped != 0) {
    runtime::emit_diagnostic(
        "oskel::bytes::store", runtime::DiagnosticLevel::Warn,
        "no room to checkpoint the metadata of {store}: deleted {count} fetched replication "
        "files, to be fetched again",
        {{"store", store.string()}, {"count", std::uint64_t{dropped}}, {"err", done.error()}});
    auto reopened = Metadata::open(*live, paths);
    if (!reopened) return fail(store_error(K::OpenMetadataStore, std::move(reopened).error()));
    md = std::move(*reopened);
    done = md.checkpoint();
    if (done) return {};
    if (!no_room(done.error()))
      return fail(store_error(K::CheckpointMetadataStore, std::move(done).error()));
  }
  Error reason = StoreError(K::CheckpointMetadataStore, done.error()).to_error();
  runtime::emit_diagnostic("oskel::bytes::store", runtime::DiagnosticLevel::Warn,
                           "no room to checkpoint the metadata of {store}: opened read-only",
                           {{"store", store.string()}, {"err", reason}});
  md.refuse_writes(MetadataRecoveryError::opened_read_only(std::move(reason)).to_error());
  return {};
}
}  // namespace

Result<Metadata> Metadata::recover(const StoreFiles& files, const StoreParams& params) {
  using K = StoreError::Kind;
  auto candidates = StoreDirectory::list(files);
  if (!candidates) return fail(store_error(K::OpenFileSet, std::move(candidates).error()));
  // A surviving generation that cannot be read or holds no committed transaction is damaged
  // (every generation is placed holding one): opening it as an empty store would set every data
  // file aside as unknown. The open fails naming the file, before anything is moved.
  if (!candidates->empty()) {
    if (auto r = check_generation(candidates->front().path); !r)
      return fail(store_error(K::OpenMetadataStore, std::move(r).error()));
  }
  // The smallest generation survives; every later one is left over from a checkpoint that did
  // not finish and is set aside (a failure to do so does not stop the open).
  for (std::size_t i = 1; i < candidates->size(); ++i)
    (void)StoreFiles::move_to_junk((*candidates)[i].path);
  const MetadataFiles set = files.metadata_file_set();
  const PathSource paths = [set] { return set.next_path(); };

  if (candidates->empty()) {
    // No generation while data files are there: the metadata that named them is lost, and a new
    // store would set every one of them aside. Refuse before anything is written or moved.
    auto data = orphaned_data_files(files);
    if (!data) return fail(store_error(K::OpenFileSet, std::move(data).error()));
    if (!data->empty())
      return fail(store_error(K::OpenMetadataStore, missing_generation(files, *data)));
    // A new store: its first generation holds the version and the parameters before it appears
    // under its name.
    const std::filesystem::path first = set.next_path();
    auto md = create_staged(first, paths);
    if (!md) return fail(store_error(K::CreateMetadataStore, std::move(md).error()));
    auto batch = md->begin_batch();
    if (!batch) return fail(store_error(K::InitMetadataStore, std::move(batch).error()));
    StoreParams::write_all(*batch, params);
    if (auto r = std::move(*batch).commit(); !r)
      return fail(store_error(K::InitMetadataStore, std::move(r).error()));
    if (auto r = md->place(first); !r)
      return fail(store_error(K::CreateMetadataStore, std::move(r).error()));
    StoreMetrics::get().store_open.add();
    return std::move(*md);
  }

  auto zero = files.make_generation_zero(candidates->front().path);
  if (!zero) return fail(store_error(K::OpenFileSet, std::move(zero).error()));
  auto md = open(*zero, paths);
  if (!md) return fail(store_error(K::OpenMetadataStore, std::move(md).error()));
  OSKEL_TRY(checkpoint_or_make_room(*md, files, paths));
  // A read-only store can still be read when no migration has anything to do; one that does
  // fails to commit it, and the open fails with it.
  if (auto r = run_metadata_migrations(*md, files); !r)
    return fail(store_error(K::Migrate, std::move(r).error()));
  OSKEL_TRY(checkpoint_or_make_room(*md, files, paths));
  StoreMetrics::get().store_open.add();
  return std::move(*md);
}

}  // namespace oskel::bytes
