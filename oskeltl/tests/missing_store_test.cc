// Only `init` makes a store. Every other command given a path where no store is refuses it,
// naming the path, with exit status 1, and leaves nothing behind: a mistyped path never turns
// into a new, empty store (an export of it would be an empty backup that looks like a good one).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "utility_process.h"

namespace oskel::tl {
namespace {

namespace fs = std::filesystem;
using namespace testing;

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(MissingStore, EveryCommandButInitRefusesAPathWithoutAStoreAndCreatesNothing) {
  struct Case {
    std::vector<std::string> args;
    // The path the refusal names.
    std::string named;
    // What is printed before the store is looked for.
    std::string out = "";
  };
  const Case cases[] = {
      {{"exec", "typo.oskel", "--plain", "-q", "select count(*) from stream"}, "./typo.oskel"},
      {{"open", "typo.oskel"}, "./typo.oskel"},
      {{"export", "./typo.oskel"}, "./typo.oskel"},
      {{"ingest", "typo.oskel", "-i", "events.clef"}, "./typo.oskel"},
      {{"param", "typo.oskel", "-k", "tick_interval"}, "./typo.oskel"},
      {{"param", "typo.oskel", "-k", "coalesce_gen0_target_stable_span_size", "-v", "10"},
       "./typo.oskel"},
      {{"generate", "typo.oskel", "-s", "2024-01-01T00:00:00Z", "-e", "2024-01-02T00:00:00Z", "-c",
        "3"},
       "./typo.oskel"},
      {{"bench", "typo.oskel", "-q", "select count(*) from stream", "-r", "1"},
       "./typo.oskel",
       "analyzing store at typo.oskel\n"},
      {{"merge", "s.oskel", "-s", "typo.oskel"}, "./typo.oskel"},
      {{"merge", "typo.oskel", "-s", "s.oskel"}, "./typo.oskel"},
      {{"exec", "sub/typo.oskel", "--plain", "-q", "select 1"}, "sub/typo.oskel"},
  };
  TempDir t;
  ASSERT_EQ(run_utility({"init", "s.oskel"}, {}, t.path()).status, 0);
  fs::create_directory(t.path() / "sub");
  std::ofstream(t.path() / "events.clef") << "{\"@t\":\"2024-01-01T00:00:00Z\",\"a\":1}\n";
  const std::vector<std::string> before = entries(t.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const UtilityRun run = run_utility(c.args, {}, t.path());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "The command could not be executed: no store exists at " + c.named +
                           " (`oskeltl init` creates one)\n");
    EXPECT_EQ(entries(t.path()), before);
    EXPECT_TRUE(fs::is_empty(t.path() / "sub"));
  }
  // The store that is there was not touched by the merges that refused.
  const UtilityRun count = run_utility(
      {"exec", "s.oskel", "--plain", "-q", "select count(*) from stream"}, {}, t.path());
  EXPECT_EQ(count.status, 0) << count.err;
  EXPECT_EQ(count.out, "0\n");
}

// An index set file is read where it is, never made.
TEST(MissingStore, IndexListRefusesAMissingFileAndCreatesNothing) {
  TempDir t;
  const UtilityRun run = run_utility({"index", "list", "typo.index"}, {}, t.path());
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("typo.index"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::is_empty(t.path()));
}

// A store whose lock file alone is gone is still a store: its metadata is there, and the open
// makes the lock file again.
TEST(MissingStore, AStoreWithoutItsLockFileStillOpens) {
  TempDir t;
  ASSERT_EQ(run_utility({"init", "s.oskel"}, {}, t.path()).status, 0);
  fs::remove(t.path() / "s.oskel");
  const UtilityRun count = run_utility(
      {"exec", "s.oskel", "--plain", "-q", "select count(*) from stream"}, {}, t.path());
  EXPECT_EQ(count.status, 0) << count.err;
  EXPECT_EQ(count.out, "0\n");
}

}  // namespace
}  // namespace oskel::tl
