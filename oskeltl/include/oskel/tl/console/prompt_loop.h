#pragma once

// The interactive prompt of the `open` command.

#include <istream>
#include <ostream>

#include "oskel/runtime/namespace/namespace.h"

namespace oskel::tl {

// Prompts, reads and runs statements until "exit" (surrounded by blanks or not), the end of
// input, a read error or a failed flush. Blank lines only prompt again; "cls" clears the screen.
// A failed statement prints "error: " and its report; a syntax error prints the parser's one-line
// message alone. Every line other than those words runs as typed, with rich output. Without
// `colour` the prompt, the reports and the rich output carry no colour sequences.
void run_prompt_loop(const runtime::NamespaceHandle& store, std::istream& in, std::ostream& out,
                     bool colour);

}  // namespace oskel::tl
