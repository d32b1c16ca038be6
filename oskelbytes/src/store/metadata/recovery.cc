#include "oskel/bytes/store/metadata/metadata.h"
#include "oskel/bytes/store/metadata/migrations.h"
#include "oskel/bytes/store/metadata/store_params.h"
#include "oskel/bytes/store/store_error.h"
#include "oskel/bytes/store/store_metrics.h"

namespace oskel::bytes {

namespace {
Error store_error(StoreError::Kind kind, Error source) {
  return StoreError(kind, std::move(source)).to_error();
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
  if (auto r = md->checkpoint(); !r)
    return fail(store_error(K::CheckpointMetadataStore, std::move(r).error()));
  if (auto r = run_metadata_migrations(*md, files); !r)
    return fail(store_error(K::Migrate, std::move(r).error()));
  if (auto r = md->checkpoint(); !r)
    return fail(store_error(K::CheckpointMetadataStore, std::move(r).error()));
  StoreMetrics::get().store_open.add();
  return std::move(*md);
}

}  // namespace oskel::bytes
