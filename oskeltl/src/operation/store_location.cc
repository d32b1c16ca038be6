/*
 * Turns the path a user gives, either a lock file or a directory, into the path of one store's
 * lock file. Resolving checks only the directory and the names in it; a separate step on top of it
 * also asks whether a store is there.
 */
#include "oskel/tl/operation/store_location.h"

#include <cerrno>

#include "oskel/bytes/store/open/store_files.h"
#include "oskel/std/platform/os_error.h"

namespace oskel::tl {

// The match is case-sensitive, and a file named just ".oskel" does not count, since
// std::filesystem sees a leading dot as part of the stem.
bool has_lock_file_extension(const std::filesystem::path& path) {
  return path.filename().extension() == ".oskel";
}

// "s.oskel" becomes "./s.oskel", while "data/s.oskel" and a bare "store" stay as they are.
std::filesystem::path dot_relative(const std::filesystem::path& path) {
  if (!path.filename().extension().empty() && path.parent_path().empty()) {
    return std::filesystem::path(".") / path;
  }
  return path;
}

std::vector<std::filesystem::path> list_lock_files(const std::filesystem::path& directory,
                                                   const std::vector<platform::DirEntry>& listing) {
  std::vector<std::filesystem::path> found;
  for (const platform::DirEntry& entry : listing) {
    std::filesystem::path full = directory / entry.name;
    if (!has_lock_file_extension(full)) continue;
    if (found.empty()) found.reserve(4);
    found.push_back(std::move(full));
  }
  return found;
}

Result<std::filesystem::path, UtilityError> resolve_lockfile(
    const std::filesystem::path& path, const std::optional<std::string>& basename) {
  if (has_lock_file_extension(path)) {
    if (basename) {
      return fail(UtilityError::invalid_arg(
          "the file has the `.oskel` extension but a base file set name was specified"));
    }
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    // Only the parent directory is checked, so the lock file itself may still be missing.
    auto st = platform::stat_path(dir);
    if (!st || st->kind != platform::FileKind::kDirectory) return fail(UtilityError::no_dir(dir));
    return path;
  }
  auto st = platform::stat_path(path);
  if (!st) return fail(UtilityError::no_dir(path));
  if (st->kind != platform::FileKind::kDirectory) return fail(UtilityError::wrong_ext(path));
  // An explicit name skips the listing, so several lock files in the directory are no obstacle and
  // the named one need not exist.
  if (basename) return dot_relative(path / (*basename + ".oskel"));
  auto listing = platform::list_directory(path);
  if (!listing) return fail(UtilityError::io(std::move(listing).error()));
  std::vector<std::filesystem::path> found = list_lock_files(path, *listing);
  if (found.empty()) return fail(UtilityError::no_lockfile(path));
  if (found.size() > 1) return fail(UtilityError::multiple_lockfiles(path));
  return std::move(found.front());
}

Result<std::filesystem::path, UtilityError> resolve_existing_store(
    const std::filesystem::path& path) {
  std::filesystem::path lock = dot_relative(OSKEL_TRY(resolve_lockfile(path)));
  auto st = platform::stat_path(lock);
  // Only a definite "not found" goes on; after another stat error, such as denied access, the path
  // is returned as if it existed.
  if (st || !platform::is_os_error(st.error(), ENOENT)) return lock;
  if (auto files = bytes::StoreFiles::from_path(lock)) {
    // Without a lock file, remaining generations still make a store, and so does a listing that
    // fails.
    auto generations = bytes::StoreDirectory::list(*files);
    if (!generations || !generations->empty()) return lock;
  }
  return fail(UtilityError::no_store(std::move(lock)));
}

}  // namespace oskel::tl
