#pragma once

// `check` and `repair`: a store examined layer by layer from the outside in (the lock file, the
// metadata against the files on disk, every data file read as the engine's readers read it: the
// ingest buffers of the stream and the series, the stable spans, the column spans and the
// document collections; then a full open), and the same layers mended in place, keeping whatever
// reads back sound. Both print their report on the given stream; finding problems is a successful
// check. What an interrupted write or creation left and every read ignores is no problem: the
// check lists it as a note after its report.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "oskel/std/error.h"
#include "oskel/tl/utility_error.h"

namespace oskel::tl {

// "The check identified the following storage problems:", then " - " and each problem.
void print_problems(const std::vector<std::string>& problems, std::FILE* out);
void print_problem(const std::string& problem, std::FILE* out);

Result<void, UtilityError> check_command(std::string path, std::FILE* out = stdout);

Result<void, UtilityError> repair_command(std::string path, std::optional<std::string> basename,
                                          bool metadata_only, bool remove_2026_1_metadata,
                                          std::FILE* out = stdout);

// A new lock file at `path`, holding the lock file identifier; the lock is released at once.
Result<void, UtilityError> create_lock_file(const std::filesystem::path& path);

// Gives the lock file at `path` the lock file identifier again, under its lock: a file of up to 8
// bytes is emptied and rewritten; a longer file that begins with another identifier is no lock
// file of ours and is moved aside as junk before a new lock file takes its place.
Result<void, UtilityError> rewrite_lock_file(const std::filesystem::path& path);

}  // namespace oskel::tl
