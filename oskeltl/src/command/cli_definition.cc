#include "oskel/tl/command/cli_definition.h"

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "oskel/std/decimal_text.h"

namespace oskel::tl {

namespace {

constexpr std::string_view kPathHelp =
    "The path to a `.oskel` file, or a directory containing at most one `.oskel` file";

constexpr ArgDef path_arg(std::optional<std::string_view> def, std::string_view help = kPathHelp) {
  return ArgDef{"path",           ArgForm::kPositional, {},   0, "PATH", def,
                !def.has_value(), ArgType::kText,       help, {}};
}
constexpr ArgDef option(std::string_view id, std::string_view long_name, char short_name,
                        std::string_view value_name, std::optional<std::string_view> def,
                        bool required, ArgType type, std::string_view help,
                        std::string_view conflicts = {}) {
  return ArgDef{id,  ArgForm::kOption, long_name, short_name, value_name,
                def, required,         type,      help,       conflicts};
}
constexpr ArgDef flag(std::string_view id, std::string_view long_name, char short_name,
                      std::string_view help) {
  return ArgDef{id,           ArgForm::kFlag, long_name,      short_name, {},
                std::nullopt, false,          ArgType::kBool, help,       {}};
}

constexpr ArgDef kBench[] = {
    path_arg("./"),
    option("case", "case", 'q', "CASE", std::nullopt, false, ArgType::kText,
           "A single UQL statement to benchmark", "cases_path"),
    option("cases_path", "cases-path", 'c', "CASES_PATH", std::nullopt, false, ArgType::kText,
           "The path to a file containing cases to benchmark, one per line; if not specified, a "
           "default set of cases will be benchmarked"),
    option("runs", "runs", 'r', "RUNS", "10", false, ArgType::kU64,
           "The number of times to run each benchmark"),
    option("percentile", "percentile", 'p', "PERCENTILE", "50", false, ArgType::kU64,
           "The percentile to capture; if not specified, the 50th percentile will be considered "
           "the primary measurement"),
    option("pre_measure", "pre-measure", 0, "PRE_MEASURE", std::nullopt, false, ArgType::kText,
           "If specified, a script to run before each measurement"),
    option("object", "object", 'o', "OBJECT", "stream", false, ArgType::kText,
           "The object used in the `from` clause in bench cases"),
};
constexpr ArgDef kCheck[] = {path_arg("./")};
constexpr ArgDef kRepair[] = {
    path_arg("./"),
    option("basename", "basename", 'b', "BASENAME", std::nullopt, false, ArgType::kText,
           "If the `.oskel` file is missing, the base filename that identifies the file set"),
    flag("metadata_only", "metadata-only", 'm', "Only repair metadata, ignoring store content"),
    flag("remove_2026_1_metadata", "remove-2026-1-metadata", 'r', "Remove 2026.1 metadata"),
};
constexpr ArgDef kInspect[] = {path_arg(std::nullopt, "The path to a `.tick` file")};
constexpr ArgDef kExec[] = {
    path_arg("./"),
    option("query", "query", 'q', "QUERY", std::nullopt, false, ArgType::kText,
           "A single UQL statement to execute", "query_path"),
    option("query_path", "query-path", 0, "QUERY_PATH", std::nullopt, false, ArgType::kText,
           "The path to a file containing the query to execute"),
    flag("plain", "plain", 0,
         "Disable rich (colored, tabled) output formatting. The default output uses ANSI color "
         "codes and ASCII table formatting."),
};
constexpr ArgDef kExport[] = {
    path_arg("./",
             "The path to a `.tick`, `.span`, or `.oskel` file, or a directory containing at "
             "most one `.oskel` file"),
};
constexpr ArgDef kFilter[] = {
    option("filter", "filter", 'q', "FILTER", std::nullopt, true, ArgType::kText,
           "An UQL filter to apply"),
};
constexpr ArgDef kGenerate[] = {
    path_arg("./"),
    option("start", "start", 's', "START", std::nullopt, true, ArgType::kText,
           "The beginning of the timestamp range to generate"),
    option("end", "end", 'e', "END", std::nullopt, true, ArgType::kText,
           "The end of the timestamp range to generate"),
    option("object", "object", 'o', "OBJECT", "stream", false, ArgType::kText,
           "The storage object to ingest into"),
    option("count", "count", 'c', "COUNT", std::nullopt, true, ArgType::kU64,
           "The number of events to generate"),
};
constexpr ArgDef kList[] = {path_arg("./", "The path to a `.index` file")};
constexpr ArgDef kIngest[] = {
    path_arg("./"),
    option("object", "object", 'o', "OBJECT", "stream", false, ArgType::kText,
           "The object to ingest data into"),
    option("input", "input", 'i', "INPUT", std::nullopt, true, ArgType::kText,
           "Path to a file containing CLEF events"),
};
constexpr ArgDef kInit[] = {path_arg("./stream.oskel")};
constexpr ArgDef kMerge[] = {
    path_arg("./",
             "The path to the destination `.oskel` file, or a directory containing at most "
             "one `.oskel` file"),
    option("source", "source", 's', "SOURCE", std::nullopt, true, ArgType::kText,
           "Path to the source `.oskel` file, or directory containing one, that will be merged "
           "into the store at <PATH>"),
};
constexpr ArgDef kOpen[] = {path_arg("./")};
constexpr ArgDef kParam[] = {
    path_arg("./"),
    option("key", "key", 'k', "KEY", std::nullopt, true, ArgType::kText,
           "The name of the setting to show or change"),
    option("value", "value", 'v', "VALUE", std::nullopt, false, ArgType::kU128,
           "A new value for the setting; if not specified, the current value will be printed to "
           "`STDOUT`"),
};

constexpr CommandDef kIndexSubcommands[] = {
    {"list", "List the indexes in a `.index` file", kList, {}},
};

constexpr CommandDef kSubcommands[] = {
    {"bench",
     "Run query benchmarks against a Oskel data store. Requires a release build",
     kBench,
     {}},
    {"check", "Check the integrity of a Oskel data store", kCheck, {}},
    {"repair",
     "Attempt to repair a corrupted Oskel data store; this may be a lossy operation",
     kRepair,
     {}},
    {"inspect", "Inspect a `.tick` file", kInspect, {}},
    {"exec", "Execute an UQL query", kExec, {}},
    {"export",
     "Export CLEF JSON documents from a Oskel data store, `.tick`, `.span`, or `.junk` file",
     kExport,
     {}},
    {"filter", "Filter newline-delimited JSON read from stdin", kFilter, {}},
    {"generate", "Generate bulk event data", kGenerate, {}},
    {"index", "Manage indexes", {}, kIndexSubcommands},
    {"ingest", "Ingest CLEF JSON documents into a Oskel data store", kIngest, {}},
    {"init", "Initialize a new oskel store", kInit, {}},
    {"merge", "Merge one Oskel data store into another", kMerge, {}},
    {"open", "Open a Oskel data store and run queries interactively", kOpen, {}},
    {"param", "Show or change a store internal parameter", kParam, {}},
};

constexpr std::string_view kHelpCommandAbout =
    "Print this message or the help of the given subcommand(s)";

std::string option_names(const ArgDef& a) {
  std::string names;
  if (a.short_name != 0) {
    names += '-';
    names += a.short_name;
    names += ',';
  }
  names += "--";
  names += a.long_name;
  return names;
}

void add_args(CLI::App& cmd, const CommandDef& def) {
  std::vector<CLI::Option*> made;
  for (const ArgDef& a : def.args) {
    CLI::Option* opt = nullptr;
    switch (a.form) {
      case ArgForm::kPositional:
        opt = cmd.add_option(std::string(a.id))->description(std::string(a.help));
        break;
      case ArgForm::kOption:
        opt = cmd.add_option(option_names(a))->description(std::string(a.help));
        break;
      case ArgForm::kFlag:
        opt = cmd.add_flag(option_names(a))->description(std::string(a.help));
        break;
    }
    if (a.form != ArgForm::kFlag) {
      opt->type_name(std::string(a.value_name));
      opt->expected(1);
      opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    }
    if (a.default_value) opt->default_str(std::string(*a.default_value));
    if (a.required) opt->required();
    if (a.type == ArgType::kU64 || a.type == ArgType::kU128) {
      const int bits = a.type == ArgType::kU64 ? 64 : 128;
      opt->check(CLI::Validator(
          [bits](std::string& text) -> std::string {
            auto e = unsigned_value_error(text, bits);
            return e ? "invalid value '" + text + "': " + std::string(*e) : std::string();
          },
          "", ""));
    }
    made.push_back(opt);
  }
  // Conflicts, once every argument exists (each names the other).
  for (std::size_t i = 0; i < def.args.size(); ++i) {
    if (def.args[i].conflicts_with.empty()) continue;
    for (std::size_t j = 0; j < def.args.size(); ++j) {
      if (def.args[j].id == def.args[i].conflicts_with) made[i]->excludes(made[j]);
    }
  }
}

void add_help_subcommand(CLI::App& cmd) {
  CLI::App* help = cmd.add_subcommand("help", std::string(kHelpCommandAbout));
  help->add_option("subcommand")
      ->description("The subcommand whose help message to display")
      ->type_name("COMMAND")
      ->expected(0, 16)
      ->allow_extra_args();
}

void add_command(CLI::App& parent, const CommandDef& def) {
  CLI::App* cmd = parent.add_subcommand(std::string(def.name), std::string(def.about));
  add_args(*cmd, def);
  if (!def.subcommands.empty()) {
    for (const CommandDef& sub : def.subcommands) add_command(*cmd, sub);
    add_help_subcommand(*cmd);
    // One nested subcommand at most; `index` alone shows its help (see the parsing step).
    cmd->require_subcommand(0, 1);
  }
}

}  // namespace

std::span<const CommandDef> subcommand_definitions() { return kSubcommands; }

const CommandDef* find_subcommand_definition(std::string_view name, const CommandDef* parent) {
  const std::span<const CommandDef> list =
      parent != nullptr ? parent->subcommands : std::span<const CommandDef>(kSubcommands);
  for (const CommandDef& c : list) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::optional<std::string_view> unsigned_value_error(std::string_view text, int bits) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return "cannot parse integer from empty string";
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
  }
  if (digits.size() > 1 && digits.front() == '0') return "leading zeros are not allowed";
  auto v = parse_u128(text, LeadingPlus::kAccepted);
  if (!v) return "number too large to fit in target type";
  if (bits == 64 && *v > static_cast<u128>(~std::uint64_t{0})) {
    return "number too large to fit in target type";
  }
  return std::nullopt;
}

CLI::App& command_definition(CLI::App& app) {
  for (const CommandDef& def : kSubcommands) add_command(app, def);
  add_help_subcommand(app);
  return app;
}

std::unique_ptr<CLI::App> build_cli() {
  auto app = std::make_unique<CLI::App>(std::string(kUtilityAbout), std::string(kUtilityName));
  app->set_help_flag("-h,--help", "Print help information");
  command_definition(*app);
  // After the subcommands: they inherit the help flag but not the version flag.
  app->set_version_flag("-V,--version",
                        std::string(kUtilityName) + " " + std::string(kUtilityVersion),
                        "Print version information");
  app->require_subcommand(1);
  return app;
}

}  // namespace oskel::tl
