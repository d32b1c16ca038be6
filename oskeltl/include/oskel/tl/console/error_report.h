#pragma once

// The report of a failed statement at the interactive prompt.

#include <string>

#include "oskel/std/error.h"

namespace oskel::tl {

// The error's text followed by ".", a line break, and one line "   caused by: " + cause for each
// cause of its chain, outermost first.
std::string format_error_report(const Error& error);

}  // namespace oskel::tl
