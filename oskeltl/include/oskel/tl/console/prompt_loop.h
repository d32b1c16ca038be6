#pragma once

// The interactive prompt of the `open` command and the line reader it shares with the filter
// command.

#include <istream>
#include <optional>
#include <ostream>
#include <string>

#include "oskel/runtime/namespace/namespace.h"
#include "oskel/std/error.h"

namespace oskel::tl {

// One line of input without its line ending (one trailing line feed, then one carriage return
// before it, are removed). End of input is a read of zero bytes; a final line without a line
// feed is still a line. Bytes that are not UTF-8 are a read error.
struct InputLine {
  enum class Status { Line, End, Error };
  Status status = Status::End;
  std::string text;
  // The read error, for `Error`.
  std::optional<Error> error;
};
InputLine read_input_line(std::istream& in);

// The error's text followed by ".", a line break, and one line "   caused by: " + cause for each
// cause of its chain, outermost first.
std::string format_error_report(const Error& error);

// Prompts, reads and runs statements until "exit" (surrounded by blanks or not), the end of
// input, a read error or a failed flush. Blank lines only prompt again; "cls" clears the screen.
// A failed statement prints "error: " and its report; a syntax error prints the parser's one-line
// message alone. Every line other than those words runs as typed, with rich output.
void run_prompt_loop(const runtime::NamespaceHandle& store, std::istream& in, std::ostream& out);

}  // namespace oskel::tl
