// The rich forms carry colour sequences only where they are wanted: the utility colours its
// standard output only when it is a terminal and NO_COLOR is unset or empty; the tables, plans
// and prompt stay the same text either way, and the plain form never has colours.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/tl/console/exec_command.h"
#include "oskel/tl/console/painted.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

using testing::run_utility;
using testing::run_utility_on_terminal;
using testing::TempDir;

bool has_escape(const std::string& text) { return text.find('\x1b') != std::string::npos; }

// What a terminal shows as a line feed, read back as one.
std::string without_carriage_returns(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

class ConsoleColours : public ::testing::Test {
 protected:
  void SetUp() override {
    assembly::StoreNamespaceOptions options;
    options.worker_threads = 2;
    options.store_path = dir_.path() / "s.oskel";
    auto opened = assembly::StoreNamespace::open(options);
    ASSERT_TRUE(opened) << opened.error().full_message();
    store_ = std::move(*opened);
  }
  void TearDown() override {
    if (store_) {
      assembly::StoreNamespace::close(store_);
      store_.release();
    }
  }

  std::string exec(const std::string& text, bool colour) {
    ExecOptions options;
    options.query = text;
    options.colour = colour;
    std::ostringstream out;
    auto r = run_exec_command(store_, options, out);
    EXPECT_TRUE(r) << text << ": " << r.error().source.full_message();
    return out.str();
  }

  std::string prompt(const std::string& input, bool colour) {
    std::istringstream in(input);
    std::ostringstream out;
    OpenOptions options;
    options.colour = colour;
    EXPECT_TRUE(run_open_command(store_, options, in, out));
    return out.str();
  }

  TempDir dir_;
  runtime::NamespaceHandle store_;
};

TEST_F(ConsoleColours, WithoutColoursTheRichFormsAreTheSameTextWithoutSequences) {
  for (const char* text : {"select name, kind, 1.5, null, [true, {a: 'x'}] from sys_metrics "
                           "where name = 'QUERY_EXECUTE_BEGIN'",
                           "explain select name from sys_metrics where kind = 'counter'"}) {
    const std::string coloured = exec(text, true);
    const std::string bare = exec(text, false);
    EXPECT_TRUE(has_escape(coloured)) << text << "\n" << coloured;
    EXPECT_FALSE(has_escape(bare)) << text << "\n" << bare;
    EXPECT_EQ(bare, strip_escape_sequences(coloured)) << text;
  }
  const std::string table = exec("select 1", false);
  EXPECT_EQ(table, "┌───┐\n│ 1 │\n├───┤\n│ 1 │\n└───┘\n\n");

  // The prompt, its error report and its tables alike.
  const std::string input =
      "select kind from sys_metrics where name = 'QUERY_EXECUTE_BEGIN'\n"
      "select nosuch(\nexit\n";
  const std::string coloured = prompt(input, true);
  const std::string bare = prompt(input, false);
  EXPECT_TRUE(has_escape(coloured));
  EXPECT_FALSE(has_escape(bare)) << bare;
  EXPECT_EQ(bare, strip_escape_sequences(coloured));
  EXPECT_NE(bare.find("error: "), std::string::npos) << bare;
}

// The utility itself: a pipe gets no sequences, a terminal gets them unless NO_COLOR says no.
TEST(ConsoleColoursProgram, OnlyATerminalWithoutNoColorGetsColours) {
  TempDir t;
  ASSERT_EQ(run_utility({"init", "s.oskel"}, {}, t.path()).status, 0);
  const std::vector<std::string> args = {"exec", "s.oskel", "-q",
                                         "select count(*), 'x' as s from stream"};
  const auto piped = run_utility(args, {}, t.path());
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_FALSE(has_escape(piped.out)) << piped.out;
  EXPECT_NE(piped.out.find("│ \"x\" │"), std::string::npos) << piped.out;

  const auto terminal = run_utility_on_terminal(args, t.path());
  ASSERT_EQ(terminal.status, 0) << terminal.err;
  const std::string shown = without_carriage_returns(terminal.out);
  // The exact sequences of the rich form: numbers and strings each in their colour.
  EXPECT_NE(shown.find("\x1b[38;5;0200m0\x1b[0m"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\x1b[38;5;0217m\"x\"\x1b[0m"), std::string::npos) << shown;
  EXPECT_EQ(strip_escape_sequences(shown), piped.out);

  // NO_COLOR set to anything but the empty text turns them off; the table stays.
  const auto no_color = run_utility_on_terminal(args, t.path(), "1");
  ASSERT_EQ(no_color.status, 0) << no_color.err;
  EXPECT_FALSE(has_escape(no_color.out)) << no_color.out;
  EXPECT_EQ(without_carriage_returns(no_color.out), piped.out);
  const auto empty_no_color = run_utility_on_terminal(args, t.path(), "");
  ASSERT_EQ(empty_no_color.status, 0) << empty_no_color.err;
  EXPECT_EQ(without_carriage_returns(empty_no_color.out), shown);

  // The plain form is the same on a terminal and in a pipe.
  std::vector<std::string> plain = args;
  plain.push_back("--plain");
  const auto plain_piped = run_utility(plain, {}, t.path());
  const auto plain_terminal = run_utility_on_terminal(plain, t.path());
  ASSERT_EQ(plain_piped.status, 0) << plain_piped.err;
  ASSERT_EQ(plain_terminal.status, 0) << plain_terminal.err;
  EXPECT_FALSE(has_escape(plain_terminal.out));
  EXPECT_EQ(without_carriage_returns(plain_terminal.out), plain_piped.out);
  EXPECT_EQ(piped.out.find("┌"), 0u);
  EXPECT_EQ(plain_piped.out.find("┌"), std::string::npos);
}

}  // namespace
}  // namespace oskel::tl
