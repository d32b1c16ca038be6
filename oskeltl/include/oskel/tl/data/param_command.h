#pragma once

// `param`: shows or changes one of a store's tuning parameters by its readable name.

#include <cstdio>
#include <string>

#include "oskel/std/error.h"
#include "oskel/std/u128.h"
#include "oskel/tl/utility_error.h"

namespace oskel::tl {

// Prints the parameter's current value in decimal and a line end; "the setting {} was not found"
// when no parameter has exactly that name.
Result<void, UtilityError> param_show_command(std::string path, std::string key,
                                              std::FILE* out = stdout);

// Sets the parameter and rewrites every parameter in one metadata batch. The change is checked as
// the kernel checks one (a `tick_interval` of 0, or one that does not divide the current interval
// while the store holds files, is refused) before anything is written.
Result<void, UtilityError> param_set_command(std::string path, std::string key, u128 value);

}  // namespace oskel::tl
