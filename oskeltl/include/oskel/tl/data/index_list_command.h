#pragma once

// `index list`: one line per index of one `.index` file, read without opening its store.

#include <cstdio>
#include <string>

#include "oskel/std/error.h"
#include "oskel/tl/utility_error.h"

namespace oskel::tl {

// Prints "{id}: {kind} ({size}b)" per index in the set's table order: the index id as the
// decimal number it was declared with, the kind's name and the body's length in bytes. A file
// that cannot be opened as an index set fails with "opening index set" before anything is
// printed.
Result<void, UtilityError> index_list_command(std::string path, std::FILE* out = stdout);

}  // namespace oskel::tl
