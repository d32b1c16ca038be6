/*
 * Wraps platform file calls so that most failures carry the path they concern in a PathError.
 */
#include "oskel/runtime/fs/file_helpers.h"

namespace oskel::runtime {

// Makes one attempt and passes its result on unchanged, without a path.
Result<void> lock_file_exclusive(platform::File& file) { return file.try_lock_exclusive(); }

Result<void, PathError> sync_file_by_path(const std::filesystem::path& path) {
  auto r = platform::sync_file_by_path(path);
  if (!r) return fail(PathError{path, std::move(r).error()});
  return {};
}

namespace fs {

Result<MetadataWithPath, PathError> metadata_with_path(const std::filesystem::path& path) {
  auto stat = platform::stat_path(path);
  if (!stat) return fail(PathError{path, std::move(stat).error()});
  return MetadataWithPath{*stat, path};
}

// Any failure to read the metadata gives none, not just a missing file, and the reason is dropped.
std::optional<std::uint64_t> file_len_if_present(const std::filesystem::path& path) {
  auto m = metadata_with_path(path);
  if (!m) return std::nullopt;
  return m->metadata.size;
}

Result<void, PathError> remove_file_with_path(std::filesystem::path path) {
  // Runs before the path is moved into the error below.
  auto r = platform::remove_file(path);
  if (!r) return fail(PathError{std::move(path), std::move(r).error()});
  return {};
}

}  // namespace fs
}  // namespace oskel::runtime
