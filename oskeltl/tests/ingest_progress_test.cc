// What `oskeltl ingest` shows while it runs and when it fails. Progress is for a person at a
// terminal: drawn in place on standard error when that is a terminal, never written to standard
// output (which scripts read); input of unknown size (a pipe, /dev/stdin) shows the events and
// bytes read instead of a percentage. A refused line is named by its number and byte offset,
// with what of the file was committed before it.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "utility_process.h"

namespace oskel::tl {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr std::string_view kErase = "\x1b[K";

// `count` events a second apart from 2024-01-01T00:00:00Z, line i holding "n": i.
std::string events(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "{\"@t\":\"2024-01-01T%02d:%02d:%02dZ\",\"n\":%d}\n",
                  i / 3600 % 24, i / 60 % 60, i % 60, i);
    text += line;
  }
  return text;
}

class IngestProgress : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(run_utility({"init", "s.oskel"}, {}, t_.path()).status, 0); }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(t_.path() / name, std::ios::binary) << text;
  }
  std::string count() {
    const UtilityRun run = run_utility(
        {"exec", "s.oskel", "--plain", "-q", "select count(*) from stream"}, {}, t_.path());
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  }
  TempDir t_;
};

TEST_F(IngestProgress, NothingIsShownWhenNeitherOutputIsATerminal) {
  write("e.clef", events(3500));
  const UtilityRun run = run_utility({"ingest", "s.oskel", "-i", "e.clef"}, {}, t_.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(count(), "3500\n");
}

TEST_F(IngestProgress, AFileShowsGrowingPercentagesInPlaceOnTheTerminalAndErasesThem) {
  write("e.clef", events(3500));
  const UtilityRun run =
      run_utility_with_terminal_stderr({"ingest", "s.oskel", "-i", "e.clef"}, {}, t_.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  const std::vector<std::string> drawn = drawn_progress(run.err);
  ASSERT_EQ(drawn.size(), 4u) << run.err;
  int previous = 0;
  for (const std::string& d : drawn) {
    ASSERT_TRUE(std::regex_match(d, std::regex("[0-9]+%"))) << d;
    EXPECT_GT(std::stoi(d), previous) << run.err;
    previous = std::stoi(d);
  }
  EXPECT_EQ(drawn.back(), "100%");
  // Drawn over one another on one line, which is erased at the end: no line feed at all.
  EXPECT_EQ(run.err.find('\n'), std::string::npos) << run.err;
  EXPECT_TRUE(run.err.ends_with("\r" + std::string(kErase))) << run.err;
  EXPECT_EQ(count(), "3500\n");
}

TEST_F(IngestProgress, InputOfUnknownSizeShowsEventsAndBytesRead) {
  const std::string text = events(6000);
  const UtilityRun run =
      run_utility_with_terminal_stderr({"ingest", "s.oskel", "-i", "/dev/stdin"}, text, t_.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.find("inf"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find('%'), std::string::npos) << run.err;
  const std::vector<std::string> drawn = drawn_progress(run.err);
  ASSERT_FALSE(drawn.empty()) << run.err;
  for (const std::string& d : drawn) {
    EXPECT_TRUE(std::regex_match(d, std::regex("[0-9]+ events, [0-9]+ bytes read"))) << d;
  }
  EXPECT_EQ(drawn.back(), "6000 events, " + std::to_string(text.size()) + " bytes read");
  EXPECT_EQ(count(), "6000\n");
}

// The line's number and the byte offset of its start, and what of the file is stored, so that a
// rerun can leave out the lines already committed.
TEST_F(IngestProgress, ARefusedLineIsNamedWithItsOffsetAndWhatWasCommittedBeforeIt) {
  struct Case {
    std::string text;
    std::string reported;
    std::string stored;
  };
  const std::string five = events(5);
  const std::string many = events(2500);
  // Line 2345 of `many` starts after its first 2344 lines.
  std::size_t at = 0;
  for (int i = 0; i < 2344; ++i) at = many.find('\n', at) + 1;
  const std::string cut = many.substr(0, at) + "{\"n\":1}\n" + many.substr(at);
  const Case cases[] = {
      {five + "garbage\n",
       "The command could not be executed: the command failed while ingesting line 6 (byte "
       "offset " +
           std::to_string(five.size()) +
           ") of the CLEF file, with none of its events committed; deserializing CLEF event; "
           "expected value at line 6 column 1\n",
       "0\n"},
      {cut,
       "The command could not be executed: the command failed while ingesting line 2345 (byte "
       "offset " +
           std::to_string(at) +
           ") of the CLEF file, with its first 2000 events (lines 1 to 2000) committed; "
           "formatting event payload; missing @t\n",
       "2000\n"},
  };
  for (const Case& c : cases) {
    TempDir t;
    ASSERT_EQ(run_utility({"init", "s.oskel"}, {}, t.path()).status, 0);
    std::ofstream(t.path() / "e.clef", std::ios::binary) << c.text;
    const UtilityRun run = run_utility({"ingest", "s.oskel", "-i", "e.clef"}, {}, t.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.reported);
    const UtilityRun count = run_utility(
        {"exec", "s.oskel", "--plain", "-q", "select count(*) from stream"}, {}, t.path());
    EXPECT_EQ(count.out, c.stored);
  }
}

}  // namespace
}  // namespace oskel::tl
