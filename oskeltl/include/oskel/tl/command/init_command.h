#pragma once

// `init`: creates a new, empty store at a `.oskel` path by opening it once through the store
// assembly, closing it again and printing where it was created.

#include <cstdio>
#include <string>

#include "oskel/std/error.h"
#include "oskel/tl/utility_error.h"

namespace oskel::tl {

// WrongExt (the argument itself) unless the extension is exactly "oskel"; AlreadyExists when
// anything is at the store path (the argument below "./" when it has no directory part);
// CommandFailed "opening store" when the engine cannot create it. On success writes one line
// "initialized a new storage instance at: <store path>" to `out`.
Result<void, UtilityError> init_command(std::string path, std::FILE* out = stdout);

}  // namespace oskel::tl
