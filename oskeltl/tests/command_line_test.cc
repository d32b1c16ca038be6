// The command line: declaration, matching and conversion into the command record.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "oskel/std/panic.h"
#include "oskel/tl/command/cli_definition.h"
#include "oskel/tl/command/command_parse.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

using testing::run_utility;

// parse_command_line expects the program name first, as in argv, so it is put in front here and
// the tests list only what follows it. The vector is taken by value, which leaves the caller's
// arguments unchanged.
std::variant<Cli, ParseStop> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "oskeltl");
  return parse_command_line(args);
}

// Parses arguments that must be accepted and returns the record of the expected command. ASSERT
// macros need a function returning void, so a refusal or a wrong command is recorded with
// ADD_FAILURE and a default T is returned. The test then goes on, and its later expectations may
// fail as a consequence of that first failure.
template <class T>
T parsed(std::vector<std::string> args) {
  auto r = parse(args);
  if (auto* stop = std::get_if<ParseStop>(&r)) {
    ADD_FAILURE() << "refused: " << stop->err << stop->out;
    return T{};
  }
  auto& cli = std::get<Cli>(r);
  // Checked before std::get, which would throw on another alternative and hide which command was
  // really chosen.
  if (!std::holds_alternative<T>(cli.command)) {
    ADD_FAILURE() << "another variant: " << cli.command.index();
    return T{};
  }
  return std::get<T>(cli.command);
}

// Gives the exit status of a stopped parse, or -1 when the arguments were accepted. Help and
// version also stop the parse, with status 0, so a result of 0 does not mean that a command was
// read.
int refused_status(std::vector<std::string> args) {
  auto r = parse(args);
  if (auto* stop = std::get_if<ParseStop>(&r)) return stop->status;
  return -1;
}

// Options with a default come back filled in, while those without one stay empty optionals, so a
// handler can tell "not given" from a given value.
TEST(CommandLine, Defaults) {
  const BenchArgs b = parsed<BenchArgs>({"bench"});
  EXPECT_EQ(b.path, "./");
  EXPECT_EQ(b.runs, 10u);
  EXPECT_EQ(b.percentile, 50u);
  EXPECT_EQ(b.object, "stream");
  EXPECT_FALSE(b.case_);
  EXPECT_FALSE(b.cases_path);
  EXPECT_FALSE(b.pre_measure);

  EXPECT_EQ(parsed<InitArgs>({"init"}).path, "./stream.oskel");
  for (const char* cmd : {"check", "export", "open"}) {
    auto r = parse({cmd});
    ASSERT_TRUE(std::holds_alternative<Cli>(r)) << cmd;
  }
  EXPECT_EQ(parsed<CheckArgs>({"check"}).path, "./");
  const RepairArgs rep = parsed<RepairArgs>({"repair"});
  EXPECT_EQ(rep.path, "./");
  EXPECT_FALSE(rep.basename);
  EXPECT_FALSE(rep.metadata_only);
  EXPECT_FALSE(rep.remove_2026_1_metadata);
  // index has subcommands of its own, so its record holds a second variant, and the path belongs
  // to the inner ListArgs.
  const IndexArgs idx = parsed<IndexArgs>({"index", "list"});
  EXPECT_EQ(std::get<ListArgs>(idx.command).path, "./");
  const IngestArgs ing = parsed<IngestArgs>({"ingest", "-i", "events.clef"});
  EXPECT_EQ(ing.path, "./");
  EXPECT_EQ(ing.object, "stream");
  EXPECT_EQ(ing.input, "events.clef");
  const GenerateArgs gen = parsed<GenerateArgs>({"generate", "-s", "a", "-e", "b", "-c", "7"});
  EXPECT_EQ(gen.object, "stream");
  EXPECT_EQ(gen.count, 7u);
}

TEST(CommandLine, OptionsFlagsAndValues) {
  // Mixes the accepted spellings in one call: a short name, a long name with its value as the next
  // argument, and a long name joined to its value by "=". The leading plus in "+5" is allowed and
  // gives 5.
  const BenchArgs b = parsed<BenchArgs>({"bench", "store", "-q", "select 1", "--runs", "+5",
                                         "--percentile=90", "--pre-measure", "x", "-o", "s2"});
  EXPECT_EQ(b.path, "store");
  EXPECT_EQ(b.case_.value_or(""), "select 1");
  EXPECT_EQ(b.runs, 5u);
  EXPECT_EQ(b.percentile, 90u);
  EXPECT_EQ(b.pre_measure.value_or(""), "x");
  EXPECT_EQ(b.object, "s2");

  const ExecArgs plain = parsed<ExecArgs>({"exec", "--plain"});
  EXPECT_TRUE(plain.plain);
  EXPECT_FALSE(plain.query);
  EXPECT_FALSE(plain.query_path);
  EXPECT_FALSE(parsed<ExecArgs>({"exec", "-q", "select 1"}).plain);
  // --plain has no short form, so -p is refused as a usage error.
  EXPECT_EQ(refused_status({"exec", "-p"}), 2);

  const RepairArgs r = parsed<RepairArgs>({"repair", "d", "-b", "base", "-m", "-r"});
  EXPECT_EQ(r.basename.value_or(""), "base");
  EXPECT_TRUE(r.metadata_only);
  EXPECT_TRUE(r.remove_2026_1_metadata);

  const ParamArgs shown = parsed<ParamArgs>({"param", "-k", "tick_interval"});
  // A missing -v has to stay distinct from "-v 0" below, because the presence of the value decides
  // between showing a setting and changing it.
  EXPECT_FALSE(shown.value);
  const ParamArgs zero = parsed<ParamArgs>({"param", "-k", "tick_interval", "-v", "0"});
  ASSERT_TRUE(zero.value);
  EXPECT_EQ(*zero.value, u128{0});

  const MergeArgs m = parsed<MergeArgs>({"merge", "dest", "-s", "src"});
  EXPECT_EQ(m.path, "dest");
  EXPECT_EQ(m.source, "src");
  // The short name -q stands for --filter here, while in exec and bench it carries a query.
  EXPECT_EQ(parsed<FilterArgs>({"filter", "-q", "a = 1"}).filter, "a = 1");
  EXPECT_EQ(parsed<FilterArgs>({"filter", "--filter", "b"}).filter, "b");
}

TEST(CommandLine, ConflictsAndRequiredArguments) {
  // A file of cases and a single statement exclude each other. The same -c passes alone two lines
  // further down, which shows that the pair causes the refusal and not the option.
  EXPECT_EQ(refused_status({"bench", "-c", "cases.txt", "-q", "select 1"}), 2);
  EXPECT_EQ(refused_status({"exec", "--query-path", "q.uql", "-q", "select 1"}), 2);
  EXPECT_TRUE(parsed<BenchArgs>({"bench", "-c", "cases.txt"}).cases_path);
  EXPECT_EQ(refused_status({"inspect"}), 2);
  EXPECT_EQ(refused_status({"filter"}), 2);
  // The filter must be the option, never a bare text.
  EXPECT_EQ(refused_status({"filter", "a = 1"}), 2);
  // Only the count is left out: the same line with "-c 7" is accepted in the Defaults test.
  EXPECT_EQ(refused_status({"generate", "-s", "a", "-e", "b"}), 2);
  EXPECT_EQ(refused_status({"ingest"}), 2);
  EXPECT_EQ(refused_status({"merge"}), 2);
  EXPECT_EQ(refused_status({"param"}), 2);
  EXPECT_EQ(refused_status({"nosuch"}), 2);
  EXPECT_EQ(refused_status({"check", "--nosuch"}), 2);
  // A repeated option is refused; neither the first nor the last value silently wins.
  EXPECT_EQ(refused_status({"param", "-k", "a", "-k", "b"}), 2);
}

// What stands where the subcommand belongs is named, never reported as a missing subcommand.
TEST(CommandLine, AnUnknownSubcommandOrFlagIsNamed) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // "Exec" is listed beside a made-up name because subcommands are matched by case: exec exists,
  // Exec does not. A word gets the subcommand message, whereas something starting with a dash is
  // reported as an unexpected argument, with its "=1" part kept.
  const Case cases[] = {
      {{"frobnicate"}, "error: the subcommand 'frobnicate' wasn't recognized\n"},
      {{"Exec"}, "error: the subcommand 'Exec' wasn't recognized\n"},
      {{"--frob"}, "The following argument was not expected: --frob\n"},
      {{"-x"}, "The following argument was not expected: -x\n"},
      {{"--frob=1"}, "The following argument was not expected: --frob=1\n"},
  };
  for (const Case& c : cases) {
    auto r = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<ParseStop>(r)) << c.args[0];
    const ParseStop& stop = std::get<ParseStop>(r);
    EXPECT_EQ(stop.status, 2) << c.args[0];
    // rfind with position 0 can match only at the start, so this is a prefix test: the message
    // must come first, and more text may follow it.
    EXPECT_EQ(stop.err.rfind(c.message, 0), 0u) << c.args[0] << "\n" << stop.err;
    EXPECT_EQ(stop.err.find("A subcommand is required"), std::string::npos) << stop.err;
  }
  // Through the program: the name on standard error, status 2.
  for (const std::string arg : {"frobnicate", "--frob"}) {
    const auto run = run_utility({arg});
    EXPECT_EQ(run.status, 2) << arg;
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_NE(run.err.find(arg), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("A subcommand is required"), std::string::npos) << run.err;
  }
}

TEST(CommandLine, UnsignedValuesAreReadAsDecimalOnly) {
  // The largest 64-bit and 128-bit values, then the 128-bit one plus 1. The limits themselves must
  // be accepted, and the next number up must be refused instead of wrapping to 0.
  const std::string u64_max = "18446744073709551615";
  const std::string u128_max = "340282366920938463463374607431768211455";
  const std::string u128_over = "340282366920938463463374607431768211456";
  EXPECT_EQ(parsed<BenchArgs>({"bench", "-r", u64_max}).runs, ~std::uint64_t{0});
  EXPECT_EQ(*parsed<ParamArgs>({"param", "-k", "x", "-v", u128_max}).value, kU128Max);
  EXPECT_EQ(*parsed<ParamArgs>({"param", "-k", "x", "-v", "+5"}).value, u128{5});
  EXPECT_EQ(parsed<BenchArgs>({"bench", "-r", "0"}).runs, 0u);

  struct Case {
    std::vector<std::string> args;
  };
  // Each text must be refused as it stands: blanks are not trimmed, "010" is read neither as 8 nor
  // as 10, and exponents and hexadecimal are not numbers here. The minus sign is tried both as a
  // separate argument, where it could be taken for an option, and joined with "=".
  const Case refused[] = {
      {{"bench", "-r", "18446744073709551616"}},
      {{"param", "-k", "x", "-v", u128_over}},
      {{"param", "-k", "x", "-v", "-1"}},
      {{"param", "-k", "x", "--value=-1"}},
      {{"bench", "--runs=-1"}},
      {{"bench", "-r", "010"}},
      {{"bench", "-r", "0x10"}},
      {{"param", "-k", "x", "-v", "0x10"}},
      {{"param", "-k", "x", "-v", "010"}},
      {{"bench", "-r", ""}},
      {{"bench", "-r", "+"}},
      {{"bench", "-r", " 5"}},
      {{"bench", "-r", "5 "}},
      {{"bench", "-r", "1e3"}},
      {{"generate", "-s", "a", "-e", "b", "-c", "ten"}},
  };
  for (const Case& c : refused) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(refused_status(c.args), 2) << joined;
  }
  // The second argument is the width in bits, and an empty result means that the text is a valid
  // number.
  EXPECT_EQ(unsigned_value_error("12", 64), std::nullopt);
  // "0x10" also begins with a zero, but the bad digit is what gets reported. The leading-zero
  // message is for texts made of digits alone, such as "010".
  EXPECT_EQ(unsigned_value_error("0x10", 64).value_or(""), "invalid digit found in string");
  EXPECT_EQ(unsigned_value_error("010", 128).value_or(""), "leading zeros are not allowed");
  EXPECT_EQ(unsigned_value_error("", 64).value_or(""), "cannot parse integer from empty string");
  EXPECT_EQ(unsigned_value_error("18446744073709551616", 64).value_or(""),
            "number too large to fit in target type");
}

TEST(CommandLine, HelpVersionAndBareCommands) {
  // With no arguments the help text goes to the error stream with status 2, while an explicit
  // --help writes to the output with status 0. Scripts can therefore tell a forgotten command from
  // a request for help.
  auto none = parse({});
  ASSERT_TRUE(std::holds_alternative<ParseStop>(none));
  EXPECT_EQ(std::get<ParseStop>(none).status, 2);
  EXPECT_NE(std::get<ParseStop>(none).err.find("Utility for Oskel data stores"), std::string::npos);

  // std::get throws if the parse gave a command record, and gtest reports that as a failure, so no
  // separate check of the alternative is needed.
  auto version = std::get<ParseStop>(parse({"-V"}));
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.out.find("2026.1.17083"), std::string::npos);
  // The version flag belongs to the top level only; after a subcommand it is an unknown argument.
  EXPECT_EQ(refused_status({"check", "-V"}), 2);
  EXPECT_EQ(refused_status({"init", "--version"}), 2);

  auto help = std::get<ParseStop>(parse({"check", "--help"}));
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Check the integrity of a Oskel data store"), std::string::npos);
  EXPECT_TRUE(help.err.empty());

  auto index = std::get<ParseStop>(parse({"index"}));
  EXPECT_EQ(index.status, 2);
  EXPECT_NE(index.err.find("Manage indexes"), std::string::npos);
  EXPECT_NE(index.err.find("list"), std::string::npos);

  auto help_bench = std::get<ParseStop>(parse({"help", "bench"}));
  EXPECT_EQ(help_bench.status, 0);
  EXPECT_NE(help_bench.out.find("A single UQL statement to benchmark"), std::string::npos);
  EXPECT_NE(help_bench.out.find("oskeltl bench"), std::string::npos);
  auto help_top = std::get<ParseStop>(parse({"help"}));
  EXPECT_EQ(help_top.status, 0);
  EXPECT_NE(help_top.out.find("Utility for Oskel data stores"), std::string::npos);
  // Help for a nested command can be asked for from either side, as "index help list" or as "help
  // index list".
  auto help_list = std::get<ParseStop>(parse({"index", "help", "list"}));
  EXPECT_EQ(help_list.status, 0);
  EXPECT_NE(help_list.out.find("The path to a `.index` file"), std::string::npos);
  auto help_nested = std::get<ParseStop>(parse({"help", "index", "list"}));
  EXPECT_EQ(help_nested.status, 0);
  EXPECT_NE(help_nested.out.find("oskeltl index list"), std::string::npos);
  EXPECT_EQ(std::get<ParseStop>(parse({"help", "nosuch"})).status, 2);
}

TEST(CommandLine, HelpListsSubcommandsInDeclarationOrderWithDefaults) {
  auto help = std::get<ParseStop>(parse({"--help"}));
  std::size_t last = 0;
  for (const CommandDef& c : subcommand_definitions()) {
    // The two spaces before the name and the one after it pick out the entry in the list of
    // subcommands, rather than the same word inside a description.
    const std::size_t at = help.out.find(std::string("  ") + std::string(c.name) + " ");
    ASSERT_NE(at, std::string::npos) << c.name;
    // Positions must strictly grow, so the help has to follow the order of
    // subcommand_definitions(). Reordering the definitions moves both sides together and keeps
    // this test passing.
    EXPECT_GT(at, last) << c.name;
    last = at;
  }
  auto bench = std::get<ParseStop>(parse({"bench", "-h"}));
  EXPECT_NE(bench.out.find("10"), std::string::npos);
  EXPECT_NE(bench.out.find("stream"), std::string::npos);
  EXPECT_NE(bench.out.find("RUNS"), std::string::npos);
}

TEST(CommandLine, NonUtf8ArgumentsAreRefused) {
  EXPECT_EQ(refused_status({"check", "dir\xff"}), 2);
  EXPECT_EQ(refused_status({"filter", "-q", "a = '\xc3'"}), 2);
  EXPECT_EQ(refused_status({"check", "d\xc3\xa9j\xc3\xa0"}), -1);
}

// Calls convert_matches on matches built by hand, to reach states that the declared command line
// would normally refuse earlier. One ArgMatches is changed from step to step, so each step relies
// on what the ones before it left behind, and their order matters.
TEST(CommandLine, ConversionMessages) {
  ArgMatches top;
  auto r = convert_matches(top);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "a subcommand is required but one was not provided");

  top.subcommand = "frobnicate";
  top.nested = std::make_shared<ArgMatches>();
  r = convert_matches(top);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the subcommand 'frobnicate' wasn't recognized");

  // The nested matches are present but hold no values. The default "./" is not filled in by the
  // conversion, so even path is reported as missing.
  top.subcommand = "check";
  r = convert_matches(top);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the following required argument was not provided: path");

  // The first missing field in declaration order is the one named.
  top.subcommand = "bench";
  // Both runs and percentile are absent here; runs is declared first and is therefore the one
  // named.
  top.nested->values = {{"path", "./"}, {"object", "stream"}};
  r = convert_matches(top);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the following required argument was not provided: runs");

  top.subcommand = "exec";
  // A flag needs an entry as well: when plain is absent the conversion fails instead of assuming
  // false.
  top.nested->values = {{"path", "./"}};
  r = convert_matches(top);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the following required argument was not provided: plain");

  top.subcommand = "index";
  top.nested->subcommand.reset();
  r = convert_matches(top);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "a subcommand is required but one was not provided");
  top.nested->subcommand = "drop";
  top.nested->nested = std::make_shared<ArgMatches>();
  r = convert_matches(top);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the subcommand 'drop' wasn't recognized");
  // The nested matches still hold path from the exec step, one level up. list reads only its own
  // matches, which are empty, so path is still missing.
  top.nested->subcommand = "list";
  r = convert_matches(top);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the following required argument was not provided: path");

  // A value that does not fit the declared type is a broken invariant, not a usage error.
  top.subcommand = "bench";
  // All the required fields are present now, so the conversion gets as far as reading "many" as a
  // number.
  top.nested->values = {
      {"path", "./"}, {"runs", "many"}, {"percentile", "50"}, {"object", "stream"}};
  try {
    (void)convert_matches(top);
    // Reached only when convert_matches returns normally; an ordinary error result would also be
    // wrong here, because a Panic is expected.
    ADD_FAILURE() << "no stop";
  } catch (const Panic& p) {
    // Only the start of the message is fixed, up to the name of the field; the details after it
    // are free to change.
    EXPECT_EQ(std::string(p.what()).rfind("Mismatch between definition and access of `runs`. ", 0),
              0u)
        << p.what();
  }
}

// The same surface through the built program: streams and exit statuses.
TEST(CommandLineProgram, StreamsAndStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool out_empty;
    bool err_empty;
    std::string needle;  // in stdout when status 0, else in stderr
  };
  // Status 0 goes with text on standard output alone, and status 2 with text on standard error
  // alone, so piped output never mixes with usage errors.
  const Case cases[] = {
      {{}, 2, true, false, "Usage"},
      {{"-V"}, 0, false, true, "2026.1.17083"},
      {{"--version"}, 0, false, true, "2026.1.17083"},
      {{"-h"}, 0, false, true, "Utility for Oskel data stores"},
      {{"help"}, 0, false, true, "filter"},
      {{"help", "init"}, 0, false, true, "Initialize a new oskel store"},
      {{"exec", "--help"}, 0, false, true, "QUERY_PATH"},
      {{"index"}, 2, true, false, "list"},
      {{"index", "help"}, 0, false, true, "List the indexes in a `.index` file"},
      {{"check", "-V"}, 2, true, false, "-V"},
      {{"filter", "@l = 'Error'"}, 2, true, false, ""},
      {{"inspect"}, 2, true, false, "path"},
      {{"param", "-k", "x", "-v", "340282366920938463463374607431768211456"},
       2,
       true,
       false,
       "number too large to fit in target type"},
      {{"param", "-k", "x", "-v", "0x10"}, 2, true, false, "invalid digit found in string"},
      {{"bench", "-c", "x", "-q", "y"}, 2, true, false, "excludes"},
      {{"check", "\xff\xfe"}, 2, true, false, "UTF-8"},
  };
  for (const Case& c : cases) {
    // The arguments are joined only to label a failure, since the table entries have no names.
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    const auto run = run_utility(c.args);
    EXPECT_EQ(run.status, c.status) << joined << "\n" << run.out << run.err;
    EXPECT_EQ(run.out.empty(), c.out_empty) << joined << "\n" << run.out;
    EXPECT_EQ(run.err.empty(), c.err_empty) << joined << "\n" << run.err;
    // The needle is looked for in the stream that should carry the text, so a message printed to
    // the wrong stream fails here too.
    const std::string& where = c.status == 0 ? run.out : run.err;
    EXPECT_NE(where.find(c.needle), std::string::npos) << joined << "\n" << where;
  }
}

// The arguments are valid, so the parse succeeds and the failure comes from running the command.
// That gives status 1, where usage errors give 2.
TEST(CommandLineProgram, LaterCommandsFailWithOneErrorLine) {
  const auto run = run_utility({"param", "-k", "tick_interval"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.empty());
  EXPECT_EQ(run.err.rfind("The command could not be executed: ", 0), 0u) << run.err;
  // Exactly one newline: the error is a single line, with no usage text after it.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
}

}  // namespace
}  // namespace oskel::tl
