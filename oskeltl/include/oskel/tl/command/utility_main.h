#pragma once

// The body of the `oskeltl` program: one command line, one command, one exit status.

#include <cstdio>
#include <string>

#include "oskel/std/error.h"
#include "oskel/tl/command/command_parse.h"
#include "oskel/tl/utility_error.h"

namespace oskel::tl {

// The fixed start of the error line of a failed command.
inline constexpr std::string_view kCommandErrorPrefix = "The command could not be executed: ";

// Runs the handler the record names with its argument values moved into it.
Result<void, UtilityError> dispatch_command(Cli cli);

// The error line of a failed command, with its line end.
std::string command_error_line(const UtilityError& error);

// Turns on memory tracking, parses the command line (a refusal, help or version ends the process
// there), runs the command and returns on success; after a failure it flushes standard output,
// writes the error line to standard error and ends the process with status 1.
void utility_main(int argc, char** argv);

}  // namespace oskel::tl
