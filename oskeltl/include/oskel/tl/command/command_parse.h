#pragma once

// Turning the process's command line into one command record: the parser matches the arguments
// against the declaration (help, version and usage errors stop there), then the matches are
// converted into the record by the arguments' identifiers.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "oskel/std/error.h"
#include "oskel/std/u128.h"
#include "oskel/tl/console/exec_command.h"

namespace oskel::tl {

struct BenchArgs {
  std::string path;
  std::optional<std::string> case_;  // `case`
  std::optional<std::string> cases_path;
  std::uint64_t runs = 0;
  std::uint64_t percentile = 0;
  std::optional<std::string> pre_measure;
  std::string object;
};
struct CheckArgs {
  std::string path;
};
struct RepairArgs {
  std::string path;
  std::optional<std::string> basename;
  bool metadata_only = false;
  bool remove_2026_1_metadata = false;
};
struct InspectArgs {
  std::string path;
};
// The console commands' own option records.
using ExecArgs = ExecOptions;
struct ExportArgs {
  std::string path;
};
struct FilterArgs {
  std::string filter;
};
struct GenerateArgs {
  std::string path;
  std::string start;
  std::string end;
  std::string object;
  std::uint64_t count = 0;
};
struct ListArgs {
  std::string path;
};
using IndexCommand = std::variant<ListArgs>;
struct IndexArgs {
  IndexCommand command;
};
struct IngestArgs {
  std::string path;
  std::string object;
  std::string input;
};
struct InitArgs {
  std::string path;
};
struct MergeArgs {
  std::string path;
  std::string source;
};
using OpenArgs = OpenOptions;
struct ParamArgs {
  std::string path;
  std::string key;
  std::optional<u128> value;
};

// One variant per subcommand, in declaration order.
using CliCommand =
    std::variant<BenchArgs, CheckArgs, RepairArgs, InspectArgs, ExecArgs, ExportArgs, FilterArgs,
                 GenerateArgs, IndexArgs, IngestArgs, InitArgs, MergeArgs, OpenArgs, ParamArgs>;

struct Cli {
  CliCommand command;
};

// What the parser matched for one command: the chosen subcommand's name, the value of each of
// its arguments by identifier (a default applied when the argument was not given; flags as
// "true" or "false") and, for a command with subcommands, the nested match.
struct ArgMatches {
  std::optional<std::string> subcommand;
  std::map<std::string, std::string> values;
  std::shared_ptr<ArgMatches> nested;  // the subcommand's own matches
};

// A conversion of the matches that failed; `message` is the text of the usage error.
struct ConversionError {
  enum class Kind : unsigned char { kMissingSubcommand, kUnrecognizedSubcommand, kMissingArgument };
  Kind kind;
  std::string message;
};

// Fills the record from the top-level matches (whose `nested` is the subcommand's). A typed
// access that does not agree with the declared type stops the program ("Mismatch between
// definition and access of `{id}`. {description}").
Result<Cli, ConversionError> convert_matches(const ArgMatches& top);

// The end of a parse that produced no record: the texts for the two streams and the exit status
// (0 for help and version, 2 for every refusal).
struct ParseStop {
  int status = 2;
  std::string out;
  std::string err;
};

// The whole parse of an argument list (program path first); never ends the process.
std::variant<Cli, ParseStop> parse_command_line(std::span<const std::string> args);

// The process's command line: the record, or (after writing the stop's texts) the end of the
// process with the stop's status.
Cli command_parse(int argc, char** argv);

}  // namespace oskel::tl
