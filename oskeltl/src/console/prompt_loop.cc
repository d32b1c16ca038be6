#include "oskel/tl/console/prompt_loop.h"

#include "oskel/json/utf8.h"
#include "oskel/tl/console/painted.h"
#include "oskel/tl/console/run_statement.h"
#include "oskel/tl/console/white_space.h"
#include "oskel/value/expr/parse_error.h"

namespace oskel::tl {

namespace {

inline constexpr ErrorDomain kInputDomain{"console input", ErrorCategory::kIo};

bool flushed(std::ostream& out) {
  out.flush();
  return static_cast<bool>(out);
}

void write_text(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

InputLine read_input_line(std::istream& in) {
  InputLine line;
  std::string text;
  if (!std::getline(in, text)) {
    if (in.bad()) {
      line.status = InputLine::Status::Error;
      line.error = Error(kInputDomain, 0, "failed to read from the console input");
    }
    return line;  // nothing was read: the end of input
  }
  // getline has taken the line feed; one carriage return before it goes too.
  if (!text.empty() && text.back() == '\r' && !in.eof()) text.pop_back();
  if (auto bad = json::validate_utf8(text)) {
    line.status = InputLine::Status::Error;
    line.error = json::utf8_error_value(*bad);
    return line;
  }
  line.status = InputLine::Status::Line;
  line.text = std::move(text);
  return line;
}

std::string format_error_report(const Error& error) {
  std::string out = error.message();
  out += ".\n";
  for (Error e = error; e.has_cause();) {
    e = e.cause();
    out += "   caused by: ";
    out += e.message();
    out += '\n';
  }
  return out;
}

void run_prompt_loop(const runtime::NamespaceHandle& store, std::istream& in, std::ostream& out) {
  const std::string prompt = Painted::styled("〉", style::kPrompt).written();
  while (true) {
    write_text(out, prompt);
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
    write_text(out, kResetSequence);
    if (!flushed(out)) return;
    Result<void> ran = run_statement(store, line.text, /*rich=*/true, out);
    if (!ran) {
      std::string report = Painted::styled("error", style::kError).written();
      report += ": ";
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
