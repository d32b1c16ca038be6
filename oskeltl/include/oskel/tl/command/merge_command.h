#pragma once

// `merge`: one store's event stream (its ingest buffers, stable spans and index sets) moved into
// another store of equal tick interval and disjoint time range; the source's `.oskel` file is
// removed afterwards. The files keep their contents and ids; only their names and directory
// change.
//
// The destination's metadata takes the records in one commit; the files follow, one rename
// each, and the source's `.oskel` file goes last. A merge cut off anywhere after that commit
// (killed, or a failed rename, sync or delete) is completed by running it again: the rerun finds
// its records in the destination, moves the files that are still in the source and retires the
// source. Cut off before the commit, both stores are as they were.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "oskel/std/error.h"
#include "oskel/std/u128.h"
#include "oskel/tl/utility_error.h"

namespace oskel::tl {

// The destination stem followed by the name without its first `source_stem_len` bytes.
std::string rebase_file_name(std::string_view name, std::size_t source_stem_len,
                             std::string_view destination_stem);

// Whether [a.first, a.second) and [b.first, b.second) overlap.
bool time_ranges_overlap(const std::pair<u128, u128>& a, const std::pair<u128, u128>& b);

Result<void, UtilityError> merge_command(std::string source, std::string path);

}  // namespace oskel::tl
