// The index update through `exec` on a store made by `ingest`: the utility's store has worker
// threads, so each update computes its span's index in partitions run as jobs (the analyzed
// update shows them under its distributor span), and a read steered by the index then finds
// exactly the events a plain loop over the ingested file finds.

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

TEST(ExecIndexUpdate, PartitionJobsBuildTheIndexAReadThenUses) {
  TempDir dir;
  ASSERT_EQ(run_utility({"init", "s.oskel"}, {}, dir.path()).status, 0);
  std::string text;
  const int total = 600;
  int sevens = 0;
  for (int i = 0; i < total; ++i) {
    const int n = i % 50;
    if (n == 7) ++sevens;
    text += R"({"@t":"2026-01-0)" + std::to_string(1 + i / 200) + "T" +
            std::to_string(10 + i % 10) + R"(:00:00Z","@mt":"event {N}","N":)" +
            std::to_string(n) + "}\n";
  }
  std::ofstream(dir.path() / "events.clef", std::ios::binary) << text;
  const auto ingested = run_utility({"ingest", "s.oskel", "-i", "events.clef"}, {}, dir.path());
  ASSERT_EQ(ingested.status, 0) << ingested.err;
  EXPECT_EQ(exec(dir, "exec sp_force_coalesce_all()"), "\n");
  EXPECT_EQ(exec(dir, "exec sp_declare_index(26, 'stream', 'bitmap', 'true', 'N = 7')"), "\n");

  // The first update, analyzed: its partitions ran as job vertexes under its distributor span.
  const std::string analyzed = exec(dir, "explain analyze exec sp_update_next_index()");
  EXPECT_NE(analyzed.find("distributor vertex sp_update_next_index"), std::string::npos)
      << analyzed;
  EXPECT_NE(analyzed.find("local vertex exec sp_compute_index_partition partition"),
            std::string::npos)
      << analyzed;
  for (int i = 0; i < 20 && exec(dir, "exec sp_update_next_index()") == "true\n"; ++i) {}
  EXPECT_EQ(exec(dir, "exec sp_update_next_index()"), "false\n");

  EXPECT_EQ(exec(dir, "select count(*) from stream"), std::to_string(total) + "\n");
  EXPECT_EQ(exec(dir, "select count(*) from stream where N = 7 for index('1a')"),
            std::to_string(sevens) + "\n");
  EXPECT_EQ(exec(dir, "select count(*) from stream where N = 7"), std::to_string(sevens) + "\n");
}

}  // namespace
}  // namespace oskel::tl
