/*
 * Runs console work against an already opened store: one statement for the exec command, or the
 * interactive prompt for the open command. The statement comes from the options or from a UTF-8
 * file, is trimmed and goes to run_statement together with the output stream. A failure is
 * returned with the action it happened in, so the caller can name that action.
 */
#include "oskel/tl/console/exec_command.h"

#include <istream>
#include <ostream>
#include <string>

#include "oskel/json/utf8.h"
#include "oskel/std/platform/file.h"
#include "oskel/tl/console/prompt_loop.h"
#include "oskel/tl/console/run_statement.h"
#include "oskel/tl/console/white_space.h"
#include "oskel/tl/utility_error.h"

namespace oskel::tl {

namespace {

constexpr std::string_view kReadingCaseFile = "reading case file";
constexpr std::string_view kQueryingStore = "querying store";

ConsoleCommandFailure failed(std::string_view action, Error source) {
  return ConsoleCommandFailure{std::string(action), std::move(source)};
}

// An inline query wins when a path is given too; the file is then not opened.
Result<std::string, ConsoleCommandFailure> statement_text(const ExecOptions& options) {
  if (options.query) return *options.query;
  if (options.query_path) {
    Result<std::string> text = read_text_file(*options.query_path);
    if (!text) return fail(failed(kReadingCaseFile, std::move(text).error()));
    return std::move(*text);
  }
  return fail(
      failed(kReadingCaseFile,
             UtilityError::invalid_arg("either a query or case file must be supplied").to_error()));
}

}  // namespace

Result<std::string> read_text_file(const std::string& path) {
  platform::File file = OSKEL_TRY(platform::File::open(path, platform::OpenMode::kRead));
  std::string text = OSKEL_TRY(file.read_all());
  // Bytes that are not UTF-8 fail here, before any of the text is parsed.
  if (auto bad = json::validate_utf8(text)) return fail(json::utf8_error_value(*bad));
  return text;
}

Result<int, ConsoleCommandFailure> run_exec_command(const runtime::NamespaceHandle& store,
                                                    const ExecOptions& options, std::ostream& out) {
  Result<std::string, ConsoleCommandFailure> text = statement_text(options);
  if (!text) {
    out.flush();
    return fail(std::move(text).error());
  }
  // The view points into `text`, which must outlive the run. Trimming matters because
  // run_statement picks the output by the statement's first characters.
  const std::string_view statement = trim_white_space(*text);
  Result<void> ran = run_statement(store, statement, !options.plain, options.colour, out);
  // Rows a plain output printed before a failure reach the console ahead of the error line.
  out.flush();
  if (!ran) return fail(failed(kQueryingStore, std::move(ran).error()));
  return 0;
}

Result<int, ConsoleCommandFailure> run_open_command(const runtime::NamespaceHandle& store,
                                                    const OpenOptions& options, std::istream& in,
                                                    std::ostream& out) {
  // The loop prints statement errors itself, so leaving the prompt counts as success.
  run_prompt_loop(store, in, out, options.colour);
  out.flush();
  return 0;
}

}  // namespace oskel::tl
