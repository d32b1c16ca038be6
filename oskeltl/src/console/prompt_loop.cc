/*
 * Reads statements line by line, runs each over the store and prints its rows or its error. A
 * failed statement is reported and the loop goes on. It ends when the input ends or fails, when
 * the user types exit, or when a flush shows that the output no longer works.
 */
#include "oskel/tl/console/prompt_loop.h"

#include "oskel/tl/utility_error.h"
#include "oskel/tl/console/input_line.h"
#include "oskel/tl/console/painted.h"
#include "oskel/tl/console/run_statement.h"
#include "oskel/tl/console/white_space.h"
#include "oskel/value/expr/parse_error.h"

namespace oskel::tl {

namespace {

bool flushed(std::ostream& out) {
  out.flush();
  return static_cast<bool>(out);
}

void write_text(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

void run_prompt_loop(const runtime::NamespaceHandle& store, std::istream& in, std::ostream& out,
                     bool colour) {
  const std::string prompt = Painted::styled("〉", style::kPrompt).written(colour);
  while (true) {
    write_text(out, prompt);
    // Flushing shows the prompt before the read blocks.
    if (!flushed(out)) return;
    InputLine line = read_input_line(in);
    if (line.status != InputLine::Status::Line) return;
    const std::string_view word = trim_white_space(line.text);
    if (word.empty()) continue;
    if (word == "cls") {
      write_text(out, kClearScreenSequence);
      if (!flushed(out)) return;
      continue;
    }
    if (word == "exit") return;
    if (colour) {
      write_text(out, kResetSequence);
      if (!flushed(out)) return;
    }
    Result<void> ran = run_statement(store, line.text, /*rich=*/true, colour, out);
    if (!ran) {
      std::string report = Painted::styled("error", style::kError).written(colour);
      report += ": ";
      // A parse error prints as its message alone. The report for other errors already ends in a
      // line feed, so the one added below leaves a blank line after it.
      if (ran.error().is(expr::kParseErrorDomain)) {
        report += ran.error().message();
      } else {
        report += format_error_report(ran.error());
      }
      report += '\n';
      write_text(out, report);
    }
  }
}

}  // namespace oskel::tl
