/*
 * Turns the process arguments into a typed Cli, or into a ParseStop that holds an exit status and
 * the text for the two output streams. parse_command_line runs the CLI11 parser and settles help
 * and usage errors first; matches_of then copies what was matched into nested string maps, one per
 * command level. convert_matches and convert_command read those maps through a FieldReader, which
 * turns the strings into numbers and bools. Writing to the streams and exiting is left to
 * command_parse.
 */
#include "oskel/tl/command/command_parse.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <utility>

#include "oskel/json/utf8.h"
#include "oskel/std/decimal_text.h"
#include "oskel/std/panic.h"
#include "oskel/tl/command/cli_definition.h"

namespace oskel::tl {

namespace {

// Serves the top level and `index` alike, since both need a further subcommand.
ConversionError missing_subcommand() {
  return {ConversionError::Kind::kMissingSubcommand,
          "a subcommand is required but one was not provided"};
}
ConversionError unrecognized_subcommand(std::string_view name) {
  return {ConversionError::Kind::kUnrecognizedSubcommand,
          "the subcommand '" + std::string(name) + "' wasn't recognized"};
}

// Takes the typed values out of one command's matches, in the order the fields are filled; the
// first missing field is the one reported.
class FieldReader {
 public:
  explicit FieldReader(const ArgMatches& m) : m_(m) {}

  // A missing value is recorded and an empty string returned, so a caller can fill a whole struct
  // and look at error() once at the end.
  std::string text(std::string_view id) {
    const std::string* v = find(id);
    if (v == nullptr) {
      missing(id);
      return {};
    }
    return *v;
  }
  std::optional<std::string> optional_text(std::string_view id) {
    const std::string* v = find(id);
    if (v == nullptr) return std::nullopt;
    return *v;
  }
  std::uint64_t u64(std::string_view id) {
    const std::string* v = find(id);
    if (v == nullptr) {
      missing(id);
      return 0;
    }
    // The 64-bit check in number() has passed by now, so the narrowing cast loses nothing.
    return static_cast<std::uint64_t>(number(id, *v, 64, "u64"));
  }
  std::optional<u128> optional_u128(std::string_view id) {
    const std::string* v = find(id);
    if (v == nullptr) return std::nullopt;
    return number(id, *v, 128, "u128");
  }
  // matches_of stores "true" or "false" for a flag whether or not it was given, so an absent entry
  // is a missing argument and not a false one.
  bool flag(std::string_view id) {
    const std::string* v = find(id);
    if (v == nullptr) {
      missing(id);
      return false;
    }
    if (*v == "true") return true;
    if (*v == "false") return false;
    // mismatch() does not return, which is why no value follows.
    mismatch(id, "the value `" + *v + "` is not of type bool");
  }

  // A mutable reference, so that convert_command can move the error out.
  std::optional<ConversionError>& error() { return error_; }

 private:
  // The pointer leads into the map of the matches and holds as long as that map is left unchanged.
  const std::string* find(std::string_view id) const {
    auto it = m_.values.find(std::string(id));
    return it == m_.values.end() ? nullptr : &it->second;
  }
  void missing(std::string_view id) {
    if (!error_) {
      error_ =
          ConversionError{ConversionError::Kind::kMissingArgument,
                          "the following required argument was not provided: " + std::string(id)};
    }
  }
  // A value of the wrong type is taken as a disagreement between the argument's definition and
  // this reader, so it panics instead of giving a ConversionError.
  [[noreturn]] static void mismatch(std::string_view id, const std::string& why) {
    panic("Mismatch between definition and access of `" + std::string(id) + "`. " + why);
  }
  static u128 number(std::string_view id, const std::string& v, int bits, const char* type) {
    // Has to come before the parse below, whose optional is dereferenced without a test.
    if (unsigned_value_error(v, bits)) {
      mismatch(id, "the value `" + v + "` is not of type " + type);
    }
    return *parse_u128(v, LeadingPlus::kAccepted);
  }

  // Held by reference: the matches must outlive the reader.
  const ArgMatches& m_;
  std::optional<ConversionError> error_;
};

// The order of the reads decides which missing argument is reported: `bench` without both path and
// runs names path.
Result<CliCommand, ConversionError> convert_command(std::string_view name, const ArgMatches& m) {
  FieldReader f(m);
  CliCommand out;
  if (name == "bench") {
    BenchArgs a;
    a.path = f.text("path");
    a.case_ = f.optional_text("case");
    a.cases_path = f.optional_text("cases_path");
    a.runs = f.u64("runs");
    a.percentile = f.u64("percentile");
    a.pre_measure = f.optional_text("pre_measure");
    a.object = f.text("object");
    out = std::move(a);
  } else if (name == "check") {
    out = CheckArgs{f.text("path")};
  } else if (name == "repair") {
    RepairArgs a;
    a.path = f.text("path");
    a.basename = f.optional_text("basename");
    a.metadata_only = f.flag("metadata_only");
    a.remove_2026_1_metadata = f.flag("remove_2026_1_metadata");
    out = std::move(a);
  } else if (name == "inspect") {
    out = InspectArgs{f.text("path")};
  } else if (name == "exec") {
    ExecArgs a;
    a.path = f.text("path");
    a.query = f.optional_text("query");
    a.query_path = f.optional_text("query_path");
    a.plain = f.flag("plain");
    out = std::move(a);
  } else if (name == "export") {
    out = ExportArgs{f.text("path")};
  } else if (name == "filter") {
    out = FilterArgs{f.text("filter")};
  } else if (name == "generate") {
    GenerateArgs a;
    a.path = f.text("path");
    a.start = f.text("start");
    a.end = f.text("end");
    a.object = f.text("object");
    a.count = f.u64("count");
    out = std::move(a);
  } else if (name == "index") {
    // The arguments of `index list` lie one level down, in the nested matches, so `index` itself
    // reads nothing through `f`.
    if (!m.subcommand || !m.nested) return fail(missing_subcommand());
    if (*m.subcommand != "list") return fail(unrecognized_subcommand(*m.subcommand));
    FieldReader lf(*m.nested);
    ListArgs l{lf.text("path")};
    // Checked here because the test at the end of the function sees only the errors of `f`, not
    // those of this second reader.
    if (lf.error()) return fail(std::move(*lf.error()));
    out = IndexArgs{IndexCommand(std::move(l))};
  } else if (name == "ingest") {
    IngestArgs a;
    a.path = f.text("path");
    a.object = f.text("object");
    a.input = f.text("input");
    out = std::move(a);
  } else if (name == "init") {
    out = InitArgs{f.text("path")};
  } else if (name == "merge") {
    MergeArgs a;
    a.path = f.text("path");
    a.source = f.text("source");
    out = std::move(a);
  } else if (name == "open") {
    out = OpenArgs{f.text("path")};
  } else if (name == "param") {
    ParamArgs a;
    a.path = f.text("path");
    a.key = f.text("key");
    a.value = f.optional_u128("value");
    out = std::move(a);
  } else {
    // `help` has no branch above; parse_command_line answers it before any conversion.
    return fail(unrecognized_subcommand(name));
  }
  // `out` may hold empty strings and zeros in place of missing values, so it must not be returned
  // before this test.
  if (f.error()) return fail(std::move(*f.error()));
  return out;
}

// CLI11 finds a positional by its bare name and an option by its dashed one: `path` stays "path",
// the long name `runs` becomes "--runs".
std::string option_lookup_name(const ArgDef& a) {
  return a.form == ArgForm::kPositional ? std::string(a.id) : "--" + std::string(a.long_name);
}

// The values of one matched command by identifier, defaults applied, flags recorded.
ArgMatches matches_of(const CLI::App& cmd, const CommandDef* def) {
  ArgMatches m;
  // The top level comes without a definition; it then has no values and only its subcommand is
  // recorded.
  if (def != nullptr) {
    for (const ArgDef& a : def->args) {
      const CLI::Option* opt = cmd.get_option_no_throw(option_lookup_name(a));
      if (opt == nullptr) continue;
      const std::string id(a.id);
      if (a.form == ArgForm::kFlag) {
        m.values[id] = opt->count() > 0 ? "true" : "false";
      } else if (opt->count() > 0 && !opt->results().empty()) {
        // With several results the last one counts: 3 followed by 5 gives 5.
        m.values[id] = opt->results().back();
      } else if (a.default_value) {
        // An argument with neither a value nor a default stays out of the map, which optional_text
        // and optional_u128 turn into nullopt.
        m.values[id] = std::string(*a.default_value);
      }
    }
  }
  // Called without a filter, CLI11 lists only the subcommands that were given on the command line.
  const auto chosen = cmd.get_subcommands();
  if (!chosen.empty()) {
    const CLI::App* sub = chosen.front();
    m.subcommand = sub->get_name();
    // Recurses down the chosen commands until one has no subcommand. `list` is looked up beneath
    // the definition of `index`, while `index` itself, whose parent has none, is looked up at the
    // top.
    m.nested = std::make_shared<ArgMatches>(
        matches_of(*sub, def != nullptr ? find_subcommand_definition(sub->get_name(), def)
                                        : find_subcommand_definition(sub->get_name())));
  }
  return m;
}

std::string usage_error_text(std::string_view message) {
  // Formatted against a fresh declaration, so that the usage text is the utility's.
  auto fresh = build_cli();
  return "error: " + std::string(message) + "\n\n" + fresh->help();
}

// `help [COMMAND]...` under `parent` (whose usage name begins with `prefix`): the named
// command's help on standard output.
ParseStop help_command(const CLI::App& parent, const CLI::App& help, std::string prefix) {
  const CLI::App* target = &parent;
  const CLI::Option* names = help.get_option_no_throw("subcommand");
  if (names != nullptr) {
    // Walks down one level per name while `prefix` gathers the levels passed. For `help index
    // list` from the top, it is first the app's name, then that name plus "index", and `full` ends
    // as both plus "list".
    for (const std::string& name : names->results()) {
      const CLI::App* next = nullptr;
      // The empty filter makes CLI11 list all declared subcommands, not just the parsed ones; the
      // named command was never parsed itself.
      for (const CLI::App* s : target->get_subcommands({})) {
        // `help` is left out, so `help help` is answered as an unrecognized subcommand.
        if (s->get_name() == name && name != "help") next = s;
      }
      if (next == nullptr) {
        return ParseStop{2, {}, usage_error_text("unrecognized subcommand '" + name + "'")};
      }
      prefix = prefix.empty() ? target->get_name() : prefix + " " + target->get_name();
      target = next;
    }
  }
  const std::string full = prefix.empty() ? target->get_name() : prefix + " " + target->get_name();
  return ParseStop{
      0, target->get_formatter()->make_help(target, full, CLI::AppFormatMode::Normal), {}};
}

}  // namespace

Result<Cli, ConversionError> convert_matches(const ArgMatches& top) {
  // Both are tested because both are dereferenced below.
  if (!top.subcommand || !top.nested) return fail(missing_subcommand());
  Cli cli{OSKEL_TRY(convert_command(*top.subcommand, *top.nested))};
  return cli;
}

std::variant<Cli, ParseStop> parse_command_line(std::span<const std::string> args) {
  auto app = build_cli();
  // The first element is the program name. Besides answering a bare call with the help text, this
  // guarantees the one element that `rend() - 1` needs below.
  if (args.size() <= 1) return ParseStop{2, {}, app->help()};
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!json::is_valid_utf8(args[i])) {
      return ParseStop{2,
                       {},
                       "error: invalid UTF-8 was detected in one or more arguments\n"
                       "Run with --help for more information.\n"};
    }
  }
  // CLI11 takes a vector of arguments in reverse order, and `rend() - 1` drops the program name:
  // {prog, init, a} becomes {a, init}.
  std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
  try {
    app->parse(reversed);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    // In spite of its name this does not end the process: it writes the message for the error to
    // the two streams. Its return value is not used; the status is set to 0 or 2 below.
    app->exit(e, out, err);
    const std::string kind = e.get_name();
    // CLI11 raises requests for help or version as exceptions too; they are successes and go to
    // standard output.
    if (kind == "CallForHelp" || kind == "CallForAllHelp" || kind == "CallForVersion") {
      return ParseStop{0, out.str(), {}};
    }
    // The parser reports the missing subcommand before the arguments it could not place: when
    // those are what stands where the subcommand belongs, name them instead.
    if (kind == "RequiredError" && app->get_subcommands().empty()) {
      const std::vector<std::string> rest = app->remaining();
      if (!rest.empty()) {
        // A leftover word is taken for a mistyped subcommand and named; one with a leading dash
        // gets the parser's own text for extra arguments.
        if (!rest.front().starts_with('-')) {
          return ParseStop{2, {}, usage_error_text(unrecognized_subcommand(rest.front()).message)};
        }
        // New streams, because `out` and `err` already hold the text about the missing subcommand.
        std::ostringstream extras_out;
        std::ostringstream extras_err;
        app->exit(CLI::ExtrasError(rest), extras_out, extras_err);
        return ParseStop{2, extras_out.str(), extras_err.str()};
      }
    }
    return ParseStop{2, out.str(), err.str()};
  }

  const std::vector<CLI::App*> chosen = app->get_subcommands();
  if (!chosen.empty()) {
    const CLI::App* sub = chosen.front();
    if (sub->get_name() == "help") return help_command(*app, *sub, "");
    if (sub->get_name() == "index") {
      const std::vector<CLI::App*> nested = sub->get_subcommands();
      // `index` alone is a usage error that shows its own help, with the app's name in front in
      // the usage line.
      if (nested.empty()) return ParseStop{2, {}, sub->help(app->get_name())};
      if (nested.front()->get_name() == "help") {
        return help_command(*sub, *nested.front(), app->get_name());
      }
    }
  }

  const ArgMatches top = matches_of(*app, nullptr);
  auto cli = convert_matches(top);
  if (!cli) return ParseStop{2, {}, usage_error_text(cli.error().message)};
  return std::move(*cli);
}

Cli command_parse(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  auto parsed = parse_command_line(args);
  if (auto* cli = std::get_if<Cli>(&parsed)) return std::move(*cli);
  const ParseStop& stop = std::get<ParseStop>(parsed);
  // Standard output is written and flushed before standard error, so the two keep this order when
  // they share a terminal.
  std::fwrite(stop.out.data(), 1, stop.out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(stop.err.data(), 1, stop.err.size(), stderr);
  std::fflush(stderr);
  std::exit(stop.status);
}

}  // namespace oskel::tl
