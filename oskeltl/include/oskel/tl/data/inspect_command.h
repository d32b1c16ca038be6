#pragma once

// `inspect`: one ingest buffer or stable span file decoded record by record under its compression
// scheme and summarised (records, failures, stored and decoded bytes, and for jz1 the dictionary
// fragments the records use). No store is opened and nothing is written.

#include <cstdint>
#include <cstdio>
#include <string>

#include "oskel/std/error.h"
#include "oskel/tl/utility_error.h"

namespace oskel::tl {

// The report is printed only once every record was read.
Result<void, UtilityError> inspect_command(std::string path, std::FILE* out = stdout);

}  // namespace oskel::tl
