// Delete statements through `exec`: a store made by `ingest` loses exactly the events a
// condition picks (counted against the ingested file), a refused statement leaves it unchanged,
// and a delete without condition empties it; each result survives the store's reopening by the
// next command.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "utility_process.h"

namespace oskel::tl {
namespace {

using testing::run_utility;
using testing::TempDir;

std::string exec(const TempDir& dir, const std::string& query) {
  return testing::exec_plain(dir.path(), query);
}

TEST(ExecDelete, RemovesExactlyTheEventsTheConditionPicks) {
  TempDir dir;
  ASSERT_EQ(run_utility({"init", "s.oskel"}, {}, dir.path()).status, 0);
  const char* const levels[] = {"Debug", "Information", "Warning", "Debug", "Error"};
  std::string text;
  int debug = 0;
  const int total = 200;
  for (int i = 0; i < total; ++i) {
    const std::string level = levels[i % 5];
    if (level == "Debug") ++debug;
    text += R"({"@t":"2026-01-0)" + std::to_string(1 + i / 50) + "T" + std::to_string(10 + i % 10) +
            R"(:00:00Z","@mt":"event {N}","@l":")" + level + R"(","N":)" + std::to_string(i) +
            R"(,"StatusCode":)" + std::to_string(i % 2 == 0 ? 200 : 500) + "}\n";
  }
  std::ofstream(dir.path() / "events.clef", std::ios::binary) << text;
  const auto ingested = run_utility({"ingest", "s.oskel", "-i", "events.clef"}, {}, dir.path());
  ASSERT_EQ(ingested.status, 0) << ingested.err;

  EXPECT_EQ(exec(dir, "select count(*) from stream"), std::to_string(total) + "\n");
  EXPECT_EQ(exec(dir, "delete from stream where @l = 'Debug'"), "");
  EXPECT_EQ(exec(dir, "select count(*) from stream"), std::to_string(total - debug) + "\n");
  EXPECT_EQ(exec(dir, "select count(*) from stream where @l = 'Debug'"), "0\n");
  EXPECT_EQ(exec(dir, "select count(*) from stream where @l = 'Error'"), "40\n");

  const auto refused =
      run_utility({"exec", "s.oskel", "--plain", "-q", "delete from stream where"}, {}, dir.path());
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(exec(dir, "select count(*) from stream"), std::to_string(total - debug) + "\n");

  EXPECT_EQ(exec(dir, "delete from stream"), "");
  EXPECT_EQ(exec(dir, "select count(*) from stream"), "0\n");
}

}  // namespace
}  // namespace oskel::tl
