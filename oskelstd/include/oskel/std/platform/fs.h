#pragma once

// Path operations. Errors are platform errors (code = errno) naming the operation and path.
// Durability: a created, renamed or deleted name survives a crash only after `sync_directory`
// of the directory that holds it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "oskel/std/error.h"
#include "oskel/std/platform/os_error.h"

namespace oskel::platform {

enum class FileKind : std::uint8_t { kRegular, kDirectory, kSymlink, kOther };

struct FileStat {
  std::uint64_t size = 0;
  FileKind kind = FileKind::kOther;
  std::int64_t modified_unix_ns = 0;  // last modification, nanoseconds since 1970-01-01 UTC
};

struct DirEntry {
  std::string name;  // the entry's name only, never "." or ".."
  FileKind kind = FileKind::kOther;
};

// stat(2), following symbolic links.
Result<FileStat> stat_path(const std::filesystem::path& path);
// The file's size, or none when it cannot be read for any reason.
std::optional<std::uint64_t> file_size_if_present(const std::filesystem::path& path);
// True when the path names something (stat succeeds).
bool exists(const std::filesystem::path& path);
// True when both paths name the same file (same device and inode); false when either cannot be
// read.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// rename(2): atomically replaces `to` when it exists.
Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// renameat2 with RENAME_NOREPLACE: an existing `to` fails with EEXIST and is left alone.
// Filesystems without the flag get link(2) and unlink(2), which refuse an existing target too.
Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// unlink(2).
Result<void> remove_file(const std::filesystem::path& path);
// rmdir(2) of an empty directory.
Result<void> remove_directory(const std::filesystem::path& path);
// mkdir(2) with mode 0755; EEXIST when the path exists.
Result<void> create_directory(const std::filesystem::path& path);
// Creates the directory and its missing parents; an existing directory is success.
Result<void> create_directories(const std::filesystem::path& path);
// Entries of a directory in name order.
Result<std::vector<DirEntry>> list_directory(const std::filesystem::path& path);
// fsync of a directory, making the creation, renaming and removal of its entries durable.
Result<void> sync_directory(const std::filesystem::path& path);
// Opens an existing file for writing, fsyncs it and closes it.
Result<void> sync_file_by_path(const std::filesystem::path& path);
// Makes the data of `files` and the entries of `directory` (which holds them) durable with one
// syncfs(2) of the file system holding them: for many small files far cheaper than a sync of
// each and of the directory. Each file, then the directory, passes the fault seam as a sync of
// its own, so that an injected failure or a modelled power cut sees them one by one.
Result<void> sync_files_together(std::span<const std::filesystem::path> files,
                                 const std::filesystem::path& directory);
// Copies the contents of `from` into `to`: with `overwrite` the target is created or
// truncated, else it must not exist (EEXIST). The copy is not synced.
Result<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                       bool overwrite);

}  // namespace oskel::platform
