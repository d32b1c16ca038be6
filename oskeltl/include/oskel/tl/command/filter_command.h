#pragma once

// `filter`: one UQL filter expression applied to newline-delimited JSON; the objects that match
// are written, one per line, in their compact form. No store is involved.

#include <cstdio>
#include <string>

#include "oskel/std/error.h"
#include "oskel/tl/utility_error.h"

namespace oskel::tl {

// Compiles the filter (a failure is CommandFailed "compiling filter", before anything is read),
// then reads `in` line by line until its end. A read failure or a line that is not UTF-8 is
// CommandFailed "reading newline-delimited JSON"; the matches before it are already written.
// Lines that are not JSON objects are skipped without a trace.
Result<void, UtilityError> filter_command(std::string filter, std::FILE* in = stdin,
                                          std::FILE* out = stdout);

}  // namespace oskel::tl
