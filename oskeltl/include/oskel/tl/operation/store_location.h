#pragma once

// Locating a store from the path a command was given: the path of its `.oskel` lock file, named
// directly or found as the single `.oskel` entry of a directory. Reads only; nothing is created
// or locked here. Only `init` makes a store: every command that opens one first makes sure that
// one is there, so that a mistyped path is refused instead of opening as a new, empty store.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "oskel/std/error.h"
#include "oskel/std/platform/fs.h"
#include "oskel/tl/utility_error.h"

namespace oskel::tl {

// Whether the file name's extension (the text after its last dot, when the name does not start
// with that dot) is exactly "oskel"; letter case counts.
bool has_lock_file_extension(const std::filesystem::path& path);

// "./" joined with the path when it has an extension and no parent directory; otherwise the path
// unchanged.
std::filesystem::path dot_relative(const std::filesystem::path& path);

// The `.oskel` entries of one listing of `directory`, in listing order, each joined with the
// directory. The entry's kind is not consulted: a subdirectory named s.oskel is listed too.
std::vector<std::filesystem::path> list_lock_files(const std::filesystem::path& directory,
                                                   const std::vector<platform::DirEntry>& listing);

// The path of the store's `.oskel` lock file for the path given on the command line and an
// optional base file name (only `repair` passes one).
Result<std::filesystem::path, UtilityError> resolve_lockfile(
    const std::filesystem::path& path, const std::optional<std::string>& basename = std::nullopt);

// The lock file of the store that exists at the path given, as `resolve_lockfile` finds it and
// with "./" before a bare file name (`dot_relative`). A store exists there when its `.oskel` file
// does, or, with that file gone, one of its metadata generation files (an open makes the lock
// file again); otherwise `NoStore` naming the lock file's path. A lock file that cannot be
// looked at for another reason than its absence is left for the open to report.
Result<std::filesystem::path, UtilityError> resolve_existing_store(
    const std::filesystem::path& path);

}  // namespace oskel::tl
