#pragma once

// File-system helpers whose errors carry the path they concern, and the store's exclusive
// whole-file lock. The rest of the engine reaches the operating system's file calls through
// these and the platform layer.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "oskel/runtime/fs/path_error.h"
#include "oskel/std/error.h"
#include "oskel/std/platform/file.h"
#include "oskel/std/platform/fs.h"

namespace oskel::runtime {

// Takes the exclusive lock over the whole of an open file without waiting: a lock held
// through another open of the file, in this process or another, fails at once (the platform
// lock-conflict error). The lock lasts until the file is closed or unlocked.
Result<void> lock_file_exclusive(platform::File& file);

// Opens `path` for writing, flushes its data and metadata to disk and closes it.
Result<void, PathError> sync_file_by_path(const std::filesystem::path& path);

namespace fs {

struct MetadataWithPath {
  platform::FileStat metadata;
  std::filesystem::path path;
};

// The metadata of `path` (following symbolic links), with an owned copy of the path.
Result<MetadataWithPath, PathError> metadata_with_path(const std::filesystem::path& path);

// The length of the file at `path`, or none when its metadata cannot be read for any reason.
std::optional<std::uint64_t> file_len_if_present(const std::filesystem::path& path);

// Deletes the file; the path is taken by value and released in both outcomes.
Result<void, PathError> remove_file_with_path(std::filesystem::path path);

}  // namespace fs
}  // namespace oskel::runtime
