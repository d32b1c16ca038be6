#pragma once

// `export`: a store's events, one data file's events, or a metadata file's file records, as
// newline-delimited JSON on standard output.

#include <cstdio>
#include <string>

#include "oskel/std/error.h"
#include "oskel/tl/utility_error.h"

namespace oskel::tl {

// Chooses the input by the file's identifier: an ingest buffer or a stable span (whatever its
// extension, `.junk` included) is exported event by event; a key-value file named `*.metadata`
// lists its file records; anything else, a directory or a missing path is taken as a store.
// Lines already written stay written when a later record fails.
Result<void, UtilityError> export_command(std::string path, std::FILE* out = stdout);

}  // namespace oskel::tl
